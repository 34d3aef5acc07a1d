//===- Activation.h - Clamping activations of Lite tasks ------------------===//
//
// Relu, ThresholdedRelu, LeakyRelu, PRelu and Clip in the third unit of one
// stage of a Lite task's post-processing pipe (qelv::programActivation with
// the Lite data path). Stand-alone, the visit cuts the output into tiles of
// at most the cube limits and gives each a fresh task; fused, the
// dispatcher of a convolution or element-wise emitter calls the same
// template on the task it filled.
//
//     lite::ActivationRegion tile;              // batch, limits, starts
//     lite::emitActivation(context, clip, nullptr, task, tile, max, min, 0);
//
// upper: ThresholdedRelu alpha, Clip max; lower: Clip min; slope: LeakyRelu
// alpha; the slope tensor: PRelu's prepared input 1.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_LITE_ACTIVATION_H
#define QELV_EMIT_LITE_ACTIVATION_H

#include <qelv/emit/ActivationStage.h>
#include <qelv/emit/lite/LiteEmitters.h>

#include <memory>

struct QELVTargetContext;

namespace qelv {
class QELVRegisterTask;

namespace lite {

/// The Lite generation's data path of a stand-alone activation tile.
const ActivationGeneration& liteActivationGeneration();

/// The programme of pOp into pTask for the part of the output pRegion
/// names (its batch and starts; each tile is cut to the cube limits).
/// Instantiated for onnc::Relu, ThresholdedRelu, LeakyRelu, PRelu, Clip.
template <typename Op>
int emitActivation(QELVTargetContext& pContext, const Op& pOp, onnc::Tensor* pSlope,
                   const std::shared_ptr<QELVRegisterTask>& pTask, const ActivationRegion& pRegion,
                   float pUpper, float pLower, float pSlopeValue);

using ::qelv::preparePReluSlope;

} // namespace lite
} // namespace qelv

#endif
