//===- LayerNormChain.h - Layer normalisation as a chain of NPU steps -----===//
//
// Y = (X - mean) / sqrt(variance + epsilon), optionally x gamma + beta, has
// no NPU operation of its own. Each batch item is one chain of steps in
// float16 over the item's S = C' x P aligned elements, seen as [1, S, 1, 1]
// (C' the channels rounded up to the float16 channel group o, P the aligned
// plane):
//
//   mask0      X x mask (the padded channels and pixels become 0)
//   reducemean the sum over the S channels x mask x 1/count: the mean
//   resize_0   the mean spread over S channels
//   sub        X - mean
//   mask1      (X - mean) x mask
//   sqmean     the sum of squares x 1/count + epsilon
//   sqrt       Newton's square root of that one value
//   resize_1   the root spread over S channels
//   div        (X - mean) / root, into Y without affine
//   eltwise    x gamma + beta, into Y (affine only)
//
// Every intermediate lives in a zone of the working area reserved behind
// Y's bytes. The mask is one constant of S float16 values, read both as the
// reductions' single-kernel weight and as the mask steps' multiplier stream,
// in the one order both read. The generations run the same chain with their
// own emitters of the steps and a few fields of their own:
//
//     MyGenerationSteps steps;                     // a LayerNormSteps
//     if (!qelv::buildCxLayerNorm(ctx, record, op, steps))
//       ... steps.refusal says why; the operator stays on the CPU ...
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_LAYERNORMCHAIN_H
#define QELV_EMIT_LAYERNORMCHAIN_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct QELVTargetContext;

namespace onnc {
class Conv;
class Div;
class Sub;
class Tensor;
class cxLayerNorm;
} // namespace onnc

namespace qelv {

class QELVOperator;
class QELVRegisterTask;
class QELVTensor;
class SubGraphManager;

/// One batch item of the input as the NPU holds it: channel groups of o
/// float16 lanes, each group one plane of P positions.
struct LayerNormLayout {
  LayerNormLayout(const QELVTargetContext& pContext, const std::vector<int64_t>& pShape4);
  /// The element of channel pC at plane position pJ in the flat view.
  int64_t index(int64_t pC, int64_t pJ) const { return pC % o + o * (pC / o) * p + pJ * o; }
  int64_t c, h, w;
  int64_t o;  ///< float16 lanes of a channel group
  int64_t cp; ///< C rounded up to o
  int64_t p;  ///< the aligned plane of H x W
  int64_t s;  ///< cp x p: elements of one item
};

/// What a generation supplies to the chain: the emitters of its steps and
/// the fields in which its tasks differ. An emitter returns false when it
/// cannot take the step (it logs why); refusal then names the step.
class LayerNormSteps {
public:
  typedef std::shared_ptr<QELVOperator> Record;
  typedef std::shared_ptr<QELVRegisterTask> Task;
  virtual ~LayerNormSteps() {}

  /// Bytes of the zone of a reduction ("reducemean", "sqmean").
  virtual int32_t reductionZoneBytes(const LayerNormLayout& pLayout) const = 0;

  /// pSource copied into pDestination ([1, S, 1, 1] views), one task per tile.
  virtual bool copy(QELVTargetContext& pContext, const Record& pRecord, onnc::Tensor& pSource,
                    onnc::Tensor& pDestination) = 0;
  /// A 1x1 sub-graph convolution that is not a graph operator.
  virtual bool convolve(QELVTargetContext& pContext, const Record& pRecord, const onnc::Conv& pConv) = 0;
  /// The one value of pSource spread over every channel of pDestination.
  virtual bool broadcast(QELVTargetContext& pContext, const Record& pRecord, onnc::Tensor& pSource,
                         onnc::Tensor& pDestination) = 0;
  virtual bool subtract(QELVTargetContext& pContext, const Record& pRecord, onnc::Sub& pSub) = 0;
  virtual bool divide(QELVTargetContext& pContext, const Record& pRecord, onnc::Div& pDiv) = 0;
  /// The square root of pOperand into pEstimate (of pShape), tasks appended.
  virtual void squareRoot(QELVTargetContext& pContext, const Record& pRecord, onnc::Tensor& pOperand,
                          onnc::Tensor& pEstimate, const std::vector<int64_t>& pShape) = 0;

  /// Fields of every reduction task.
  virtual void reductionFields(QELVRegisterTask&) const {}
  /// A reduction chunk before the last: its output is the float32 partial sum.
  virtual void widenPartialSum(QELVTargetContext& pContext, const Task& pTask) const = 0;
  /// A chunk after the first reads the float32 partial sum: the read
  /// engine's precision and line fields.
  virtual void readPartialSum(QELVTargetContext& pContext, QELVRegisterTask& pTask) const = 0;
  /// The count fields of the multiplier stream of a task of pChannels
  /// channels (mask and eltwise steps), and of beta's add stream.
  virtual void multiplierCount(QELVRegisterTask&, uint32_t /*pChannels*/, int64_t /*pGroup*/) const {}
  virtual void addCount(QELVTargetContext&, QELVRegisterTask&, uint32_t /*pChannels*/) const {}

  std::string refusal; ///< why the chain was not emitted
};

/// The mean weight (1.0 on every real channel and pixel of one batch item,
/// 0 on padding) as a float16 constant named pWeight's name, of the extents
/// {1, S, 1, 1}, registered with the operator.
void makeLayerNormMeanWeight(QELVTargetContext& pContext, const onnc::cxLayerNorm& pOp,
                             onnc::Tensor& pWeight, std::shared_ptr<QELVTensor>& pBuffer);
/// The zone sizes and the (input, output) shapes of every step.
void planLayerNormZones(QELVTargetContext& pContext, onnc::Tensor& pX, onnc::Tensor& pY,
                        SubGraphManager& pManager, const LayerNormSteps& pSteps);
/// Gamma (float16 multiplier stream) and beta (float32 add stream, read at
/// twice the float16 offsets) re-packed in one batch item's layout, registered under their names. Gamma or beta of X's
/// trailing extents of one rank less is read element by element, any other
/// accepted one repeats over the item.
void packLayerNormAffine(QELVTargetContext& pContext, const onnc::cxLayerNorm& pOp);
/// pTensors: X, Y and the mean weight; pCount: the elements normalised
/// together. The chain of batch item pBatch; false when a step refuses.
bool emitCxLayerNorm(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
                     const onnc::cxLayerNorm& pOp, SubGraphManager& pManager,
                     const std::vector<onnc::Tensor*>& pTensors, int64_t pCount, int32_t pBatch,
                     LayerNormSteps& pSteps);
/// One chain per batch item.
bool emitCxLayerNormBatches(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
                            const onnc::cxLayerNorm& pOp, SubGraphManager& pManager,
                            const std::vector<onnc::Tensor*>& pTensors, int64_t pCount,
                            LayerNormSteps& pSteps);
/// The whole emission of an operator the check accepted (another shape is a
/// fatal error): constants, zones, every item's chain, the zones bound to
/// Y. False when a step refuses (pSteps.refusal says which; the record's
/// tasks are then incomplete and must not be recorded).
bool buildCxLayerNorm(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
                      const onnc::cxLayerNorm& pOp, LayerNormSteps& pSteps);

/// The emission pass's decision for one operator: the check (which logs
/// why it refuses), then the chain into pRecord. True (the operator's
/// emitted mark set) when the record is to be recorded; false leaves the
/// operator to the CPU, a refusing step logged at W.
bool emitLayerNormOnNpu(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
                        const onnc::cxLayerNorm& pOp, LayerNormSteps& pSteps);

} // namespace qelv

#endif
