//===- InputPrep.h - Model inputs of a host simulation --------------------===//
//
// How the interpreter gets a graph input from a file into the graph's input
// tensor:
//
//     auto in = qelv::loadInputTensor("cat.png", {1, 3, 224, 224});  // uint8 NHWC
//     qelv::normalizeInput(in, graphInputView, normalize);   // (x - mean) / std, ...
//
// loadInputTensor reads ".npy" arrays and ".jpg", ".jpeg", ".png", ".bmp"
// images (resized to the request); updateInput copies an 8-bit NHWC input
// into the NPU's input image with padded rows; normalizeInput brings the
// input into the graph input's element type and layout (NCHW or NC1HWC2),
// applying the per-channel means, stds and channel order and, for int8 and
// int16 inputs, the input's scale and zero point.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_SIMRUNTIME_INPUTPREP_H
#define QELV_SIMRUNTIME_INPUTPREP_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qelv {

class QELVTensor;
struct QELVNormalize;

/// A new host tensor holding the file's data for the request shape (NCHW
/// dims of the graph input); null after an error line.
std::shared_ptr<QELVTensor> loadInputTensor(const std::string& pPath,
                                            const std::vector<int32_t>& pDims);

/// Copies the NHWC source into pDestination, its rows padded to the
/// destination's width alignment with the channel means. 0, or -1.
int updateInput(const std::shared_ptr<QELVTensor>& pSource,
                const std::shared_ptr<QELVTensor>& pDestination,
                const std::shared_ptr<QELVNormalize>& pNormalize);

/// Writes the normalised source into pDestination's buffer, choosing the
/// conversion by the (destination, source) element types. 0, or -1 after an
/// error line (the destination is then untouched).
int normalizeInput(const std::shared_ptr<QELVTensor>& pSource,
                   const std::shared_ptr<QELVTensor>& pDestination,
                   const std::shared_ptr<QELVNormalize>& pNormalize);

/// One (destination, source) pair of normalizeInput.
template <typename Dst, typename Src>
int normalizeCpu(const std::shared_ptr<QELVTensor>& pSource,
                 const std::shared_ptr<QELVTensor>& pDestination,
                 const std::shared_ptr<QELVNormalize>& pNormalize);

} // namespace qelv

#endif
