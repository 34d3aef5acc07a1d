//===- LayerNormCheck.h - Which layer normalisations an NPU takes ---------===//
//
// The layer-norm decompositions of the NPU generations work on a float16
// [N, C, H, W] feature (five dims fold their first two) normalised over
// exactly its last three extents. These checks decide which operators they
// take; a refused operator stays with the CPU, with the reason logged.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_LAYERNORMCHECK_H
#define QELV_EMIT_LAYERNORMCHECK_H

#include <cstdint>
#include <vector>

namespace onnc {
class Tensor;
class cxLayerNorm;
} // namespace onnc

namespace qelv {

/// X's extents as [N, C, H, W]: five dims fold their first two, fewer or
/// more than five are kept as they are (and fail the shape check).
std::vector<int64_t> layerNormShape4(const onnc::Tensor& pX);

/// Whether gamma and beta are applied (the attribute set and both given).
bool isLayerNormAffine(const onnc::cxLayerNorm& pOp);

/// Whether pShape (four entries) is normalised over its last three extents
/// by pNormalized, which is left-padded with 1 to three entries in place.
bool checkLayerNormShape(const std::vector<int64_t>& pShape, std::vector<int64_t>& pNormalized);

/// Whether an NPU decomposition takes pOp: X float16, gamma and beta (when
/// applied) of trailing extents of X and of a lower rank, X's folded shape
/// normalised over its last three extents.
bool isLayerNormSupported(const onnc::cxLayerNorm& pOp);

} // namespace qelv

#endif
