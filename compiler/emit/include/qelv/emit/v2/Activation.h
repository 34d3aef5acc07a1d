//===- Activation.h - Piece-wise linear activations of a V2 task ----------===//
//
// Relu, ThresholdedRelu, LeakyRelu, Clip and PRelu are computed by the
// three post-processing stages of block 4: a ReLU unit with an optional
// upper bound, a slope multiplier, adders for a Clip's lower bound, and for
// int8 data the requantisation of the output converter.
//
// Stand-alone, a visit cuts the output into tiles and gives each a fresh
// task; fused, a convolution, deconvolution, Add or Mul emitter has filled
// the task and the activation takes the stages it left free:
//
//     qelv::v2::emitActivation(context, relu, nullptr, task, tile, 0, 0, 0);
//     qelv::v2::emitFusedActivation(context, fusedActivation, task, tile);
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_V2_ACTIVATION_H
#define QELV_EMIT_V2_ACTIVATION_H

#include <qelv/emit/ActivationStage.h>
#include <qelv/emit/v2/V2Emitters.h>

#include <cstdint>

namespace qelv {
namespace v2 {

using ::qelv::ActivationTile;
using ::qelv::preparePReluSlope;

/// One of Relu, ThresholdedRelu, LeakyRelu, Clip, PRelu into one task (a
/// fresh task, or one a convolution or Add/Mul has filled). pA - pB is the
/// upper bound (ThresholdedRelu alpha, Clip max - min), pB a Clip's lower
/// bound, pC a scalar slope (LeakyRelu alpha); pSlope the prepared PRelu
/// slope or null. 0, or -1 when no stage is free (or a Clip has an upper
/// bound but no lower one). Instantiated for the five kinds.
template <typename Activation>
int emitActivation(QELVTargetContext& pContext, const Activation& pOp, onnc::Tensor* pSlope,
                   const TaskPtr& pTask, const ActivationTile& pTile, float pA, float pB,
                   float pC);

/// The operator fused behind the task's own: one of the five activations,
/// or an Add or Mul applied as a further element-wise stage. -1 (nothing
/// written) for any other operator.
int emitFusedActivation(QELVTargetContext& pContext, const onnc::ComputeOperator& pOp,
                        const TaskPtr& pTask, const ActivationTile& pTile);

} // namespace v2
} // namespace qelv

#endif
