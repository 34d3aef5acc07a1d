//===- ImageNormalisation.cpp - The conversion of an image input's pixels -===//
#include <qelv/emit/ImageNormalisation.h>

#include <qelv/emit/IntegerRules.h>

#include <cstdint>

namespace qelv {

// Turns an image input's means and deviations into an integer offset, mantissa and shift per
// channel, and words the reason when one cannot be held. The settings are looked up by the input's
// name, fall back to the map's first entry, and are null when the map is empty. The refusal check
// runs the same conversion again, so it judges the numbers imageNormalisationOf returns.
const QELVNormalize* normalisationOf(const QELVTargetContext& pContext, const onnc::Tensor& pInput) {
  if (pContext.normalizations.empty())
    return nullptr;
  auto it = pContext.normalizations.find(pInput.getName());
  if (it == pContext.normalizations.end())
    it = pContext.normalizations.begin();
  return it->second.get();
}

ImageNormalisation imageNormalisationOf(const QELVNormalize& pNorm, const onnc::Tensor& pInput, int32_t pC) {
  ImageNormalisation n;
  const float sIn = pInput.scale.empty() ? 1.0f : pInput.scale[0];
  const int32_t zIn = pInput.zeroPoint.empty() ? 0 : pInput.zeroPoint[0];
  // Fills at most four channels. One past the end of means or stds converts with mean 0 and
  // deviation 1.
  for (int32_t i = 0; i < pC && i < 4; ++i) {
    const float mean = i < static_cast<int32_t>(pNorm.means.size()) ? pNorm.means[i] : 0.0f;
    const float std = i < static_cast<int32_t>(pNorm.stds.size()) ? pNorm.stds[i] : 1.0f;
    const InputConversion c = inputConversion(std, mean, sIn, zIn);
    n.offset[i] = c.offset;
    n.mantissa[i] = c.mantissa;
    n.shift[i] = c.shift;
    n.unheld[i] = unheldInputFactor(i, c);
  }
  return n;
}

std::string imageNormalisationRefusal(const QELVTargetContext& pContext, const onnc::Tensor& pInput,
                                      int32_t pC) {
  const QELVNormalize* norm = normalisationOf(pContext, pInput);
  if (!norm)
    return std::string();
  const ImageNormalisation n = imageNormalisationOf(*norm, pInput, pC);
  // INT64_MIN is inputConversion's mark for an offset it could not hold; it fails this range test
  // too and is worded apart. Offsets are tested before factors.
  for (int32_t i = 0; i < pC && i < 4; ++i)
    if (n.offset[i] < INT16_MIN || n.offset[i] > INT16_MAX)
      return "the input normalisation offset of channel " + std::to_string(i) + " (" +
             (n.offset[i] == INT64_MIN ? std::string("out of range") : std::to_string(n.offset[i])) +
             ") does not fit its 16-bit field";
  for (int32_t i = 0; i < pC && i < 4; ++i)
    if (!n.unheld[i].empty())
      return n.unheld[i];
  return std::string();
}

} // namespace qelv
