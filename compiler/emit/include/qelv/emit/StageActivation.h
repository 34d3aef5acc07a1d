//===- StageActivation.h - Piecewise-linear activations on T3 and T4 ------===//
//
// Relu, PRelu, LeakyRelu and Clip in the first free arithmetic sub-stage of
// a T3 or T4 task's post-processing stage (ThresholdedRelu has no stage
// form: activationFormRefusal). A
// standalone activation gives its own fresh task the whole data cube; a
// fused one joins the task a convolution or element-wise emitter filled:
//
//     qelv::emitStandaloneActivation(ctx, relu, task);
//     qelv::emitFusedPiecewiseActivation(ctx, leakyRelu, convTask, window);
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_STAGEACTIVATION_H
#define QELV_EMIT_STAGEACTIVATION_H

#include <qelv/emit/ActivationStage.h>
#include <qelv/emit/EmitUtils.h>

#include <cstdint>
#include <memory>
#include <optional>

struct QELVTargetContext;

namespace onnc {
class ComputeOperator;
class Tensor;
} // namespace onnc

namespace qelv {

class QELVRegisterTask;

/// The part of an output one task writes, for the fused activation.
struct OutputWindow {
  int32_t batch = 0;
  int32_t rows = 0;
  int32_t columns = 0;
  int32_t channels = 0;
  int32_t firstRow = 0;
  int32_t firstColumn = 0;
  int32_t firstChannel = 0;
};

/// The window of a region {n, c, h, w, extents} (negative starts count as 0).
OutputWindow outputWindowOf(const Region& pRegion);

/// The element kinds the stage reads and writes as features (int8, int16,
/// float16).
bool isStageFeature(const onnc::Tensor& pTensor);

/// The piecewise-linear activation of pOp (Relu, ThresholdedRelu, PRelu,
/// LeakyRelu, Clip) in the first free sub-stage of the task: pUpper empty
/// for no upper bound (a Clip without one gives the largest float, which
/// bounds nothing; a bound of 0 is a bound), pLower 0 no bound but zero,
/// pNegativeSlope 0 no slope; pSlope a prepared PRelu slope or null.
/// -1 when no sub-stage is free; kActivationFactorRefused, the reason
/// logged naming the layer, for a task of its own whose output factor has
/// no shift (2^15 or more).
int emitActivation(QELVTargetContext& pContext, const onnc::ComputeOperator& pOp, const onnc::Tensor* pSlope,
                   const std::shared_ptr<QELVRegisterTask>& pTask, const OutputWindow& pWindow,
                   std::optional<float> pUpper, float pLower, float pNegativeSlope);

/// Why the T3 and T4 sub-stages cannot compute the activation pAct (its
/// class and bounds, its input's element kind), or null when they can:
/// what activationFormRefusal names, and a Clip of float data whose lower
/// bound is not 0 (the adders that move the floor take whole numbers).
const char* stageActivationRefusal(const onnc::ComputeOperator& pAct);

/// Why the activation pAct cannot run in the task of the convolution
/// before it on a generation of pFamily, or null when it can. On every
/// generation: what activationFormRefusal names, and a Clip of int16 data
/// with a bound other than a floor at 0 (the bounds are written as floats
/// beside the integer sums). On the sub-stages also what
/// stageActivationRefusal names, and a Clip of int8 data whose lower bound
/// is not 0 (the adders take the bound as a whole number, not on the sums'
/// grid, and the upper bound is not moved with it).
const char* fusedActivationRefusal(const onnc::ComputeOperator& pAct, StageFamily pFamily);

/// The arguments of an activation of the four classes with a stage form
/// (Relu, PRelu, LeakyRelu, Clip; a PRelu's slope prepared for the NPU;
/// pUpper a Clip's alone); false for another class.
bool activationArguments(QELVTargetContext& pContext, const onnc::ComputeOperator& pAct, onnc::Tensor*& pSlope,
                         std::optional<float>& pUpper, float& pLower, float& pNegative);

/// What emitActivation returns for an output factor that its requantisation
/// cannot hold (the reason logged already: the caller adds no line).
constexpr int kActivationFactorRefused = -2;

/// The activation of a standalone visit on its own fresh task (an all-zero
/// window); -1 for another class or no free sub-stage,
/// kActivationFactorRefused for an output factor of 2^15 or more.
int emitStandaloneActivation(QELVTargetContext& pContext, const onnc::ComputeOperator& pAct,
                             const std::shared_ptr<QELVRegisterTask>& pTask);

/// The activation of the five classes fused into the caller's task: 0; 1
/// when no sub-stage is free (the task is left as it was: still valid, but
/// without the activation); -1 for another class (nothing written).
int emitFusedPiecewiseActivation(QELVTargetContext& pContext, const onnc::ComputeOperator& pAct,
                                 const std::shared_ptr<QELVRegisterTask>& pTask, const OutputWindow& pWindow);

} // namespace qelv

#endif
