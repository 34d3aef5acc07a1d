//===- ActivationStage.h - Clamping activations in the post-processing pipe ===//
//
// Relu, LeakyRelu, PRelu and Clip run in the third unit of one stage of a
// task's post-processing pipe (Lite and V2 alike; ThresholdedRelu has no
// stage form: activationFormRefusal): an upper
// bound as the unit's range, a slope as the stage's multiplier (or, for
// int8 data, a pre-scale in stage 1 and the slope in stage 2), a lower bound
// as an offset before and after the unit, and for int8 data the output
// requantisation. Stand-alone, the task reads its own tile (the
// generation's data path); fused, the activation joins the task a
// convolution or element-wise emitter filled and takes its output over.
//
//     qelv::ActivationTile tile;   // batch, extents (0: to the limit), starts
//     qelv::programActivation(context, clip, nullptr, task, tile,
//                             upper, lower, slope, generation);
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_ACTIVATIONSTAGE_H
#define QELV_EMIT_ACTIVATIONSTAGE_H

#include <qelv/emit/IntegerRules.h>

#include <cfloat>
#include <cstdint>
#include <memory>

struct QELVTargetContext;

namespace onnc {
class ComputeOperator;
class Tensor;
} // namespace onnc

namespace qelv {
class QELVRegisterTask;

/// The part of an output one task writes: batch, extents (0: up to the
/// generation's cube limit) and starts.
struct ActivationTile {
  int32_t n = 0;
  int32_t hExtent = 0;
  int32_t wExtent = 0;
  int32_t cExtent = 0;
  int32_t hStart = 0;
  int32_t wStart = 0;
  int32_t cStart = 0;
};

/// Writes the cube, precision and addresses of a stand-alone tile of
/// pInput (tile extents pWidth x pHeight x pChannels) into the task.
typedef void (*ActivationDataPath)(QELVTargetContext& pContext, QELVRegisterTask& pTask,
                                   const onnc::Tensor* pInput, const onnc::Tensor* pOutput,
                                   const ActivationTile& pTile, int64_t pWidth, int64_t pHeight,
                                   int64_t pChannels);

/// What differs between the generations.
struct ActivationGeneration {
  ActivationDataPath dataPath;
  bool writesRowGap; ///< 0x5048 bits 19-31 = width - tile width
};

/// The two families of activation stages: the post-processing pipe of Lite
/// and V2 (programActivation) and the arithmetic sub-stages of T3 and T4
/// (emitActivation of StageActivation.h). Each family has one refusal of
/// a stand-alone activation (standaloneActivationRefusal,
/// stageActivationRefusal) and the fused refusal takes the family
/// (fusedActivationRefusal); all of them begin with activationFormRefusal.
enum class StageFamily { kPipe, kSubStages };

/// Whether a Clip's lower bound pLower (-FLT_MAX: absent) gives the stages
/// the floor that its bounds hang on: every stage clamps on the ReLU unit,
/// so min(x, max) alone has no stage form.
inline bool clipHasFloor(float pLower) { return pLower > -FLT_MAX; }

/// Why no activation stage of any generation computes pOp, or null when
/// one may: ThresholdedRelu (the ReLU unit's upper bound clamps at alpha,
/// where the operator keeps x above alpha and zeroes the rest), a Clip
/// without a lower bound (clipHasFloor) and a PRelu whose slope varies over
/// the positions of a channel (a stage holds one slope a channel).
const char* activationFormRefusal(const onnc::ComputeOperator& pOp);

/// Programs the activation pOp (a Clip's upper bound pA, FLT_MAX for none
/// and 0 a bound like any other; lower bound pB, slope pC, or the slope
/// tensor pSlope) into the task; -1 when no stage has a free
/// third unit or the form has no programme (activationFormRefusal; a Clip
/// by the bounds it is given: without either it passes its values
/// through).
int programActivation(QELVTargetContext& pContext, const onnc::ComputeOperator& pOp, onnc::Tensor* pSlope,
                      const std::shared_ptr<QELVRegisterTask>& pTask, const ActivationTile& pTile, float pA,
                      float pB, float pC, const ActivationGeneration& pGeneration);

/// Why a stand-alone task of the Lite and V2 pipe cannot compute pOp, or
/// null when it can: what activationFormRefusal names, and for int16 data
/// what an int16 task cannot take: it takes its codes as they are (no zero
/// point taken out, no scale applied, a bound written as a float), so it
/// computes the operator only without a bound and when both tensors' codes
/// are on one grid through 0.
const char* standaloneActivationRefusal(const onnc::ComputeOperator& pOp);

/// Why a stand-alone integer Clip pOp cannot be clamped on the finer grid
/// of its input's steps (fineClip), or null when it can: one input step
/// moves the output past a bound's own code, which no value there gives.
const char* clipBetweenCodesRefusal(const onnc::ComputeOperator& pOp);

/// The first of the three stages of the task's post-processing (0-2, the
/// sub-stages 1-3 of T3 and T4) that its enabled blocks (opEnableMask)
/// leave free, or -1 when none is; a task a convolution or element-wise
/// emitter filled (pFused) keeps its first stage.
int firstFreeStage(const QELVRegisterTask& pTask, bool pFused);

/// The power of two k by which the first stage of an int8 leaky activation
/// (of either family) pre-scales the values, the slope then taken as a
/// 16-bit code: a scalar slope pSlope's shift as a 16-bit fixed-point
/// number, 14 at most, or for the per-channel slope tensor (pScalar false)
/// k of its scale 2^-k (pSlopeScale).
int slopePreScale(bool pScalar, float pSlope, float pSlopeScale);

/// A stand-alone task's pre-scale 2^pPreScale as its first stage's
/// multiplier, a signed 16-bit field that holds 2^14 at most: the
/// multiplier, and in pExcess the powers of two beyond it (a slope scale of
/// 2^-15 or finer, as dynamic fixed point gives slopes below 1), which the
/// output conversion takes.
uint16_t preScaleMultiplier(int pPreScale, int& pExcess);

/// The part of the pre-scale 2^pPreScale that comes off the first stage's
/// shift pStageShift in a task a convolution filled: the shift cannot go
/// below 0 (a slope scale finer than 2^-pStageShift), nor the accumulator
/// shift pSumShift beyond 36; the slope's shift keeps the rest.
int fusedPreScaleShift(int pPreScale, int pSumShift, int pStageShift);

/// Whether a scalar slope (a LeakyRelu's alpha) has a programme: the int8
/// stages take it as a 16-bit multiplier after a pre-scale by 2^k, k >= 0,
/// so its magnitude must stay below 2^15 (and be a number). A LeakyRelu of
/// another slope stays on the CPU, unfused.
inline bool stageHoldsSlope(float pSlope) { return pSlope > -32768.0f && pSlope < 32768.0f; }

/// Clip's bound at input pInput (pDefault when absent or without data).
float activationBound(const onnc::ComputeOperator& pOp, unsigned pInput, float pDefault);

/// Converts a constant float slope of more than one element for the NPU in
/// place (float16 for a float16 input; int16 with a power-of-two scale for
/// an int8 input) and registers its buffer; true when it did.
bool preparePReluSlope(QELVTargetContext& pContext, onnc::Tensor& pSlope, int pInputKind);

} // namespace qelv

#endif
