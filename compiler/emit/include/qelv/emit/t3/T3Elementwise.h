//===- T3Elementwise.h - Element-wise, activation, LUT, softmax on T3 -----===//
//
// The T3 emitters of the two-input element-wise operators (Add, Mul, Sub,
// Div, Max, Min), of the piecewise-linear activations (alone or fused into
// the task of a convolution or element-wise operator), of the look-up-table
// activations and of the softmax decomposition. Each appends its register
// tasks to the operator's record; the visits (ElementwiseVisits.cpp,
// ActivationVisits.cpp) decide what the NPU runs.
//
//     qelv::t3::emitAddTiled(ctx, record, add, nullptr);   // one task per region
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_T3_T3ELEMENTWISE_H
#define QELV_EMIT_T3_T3ELEMENTWISE_H

#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/RecurrentLayer.h>
#include <qelv/emit/StageLut.h>
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <cstdint>
#include <string>
#include <vector>

struct QELVTargetContext;

namespace onnc {
class Add;
class Div;
class Exp;
class Max;
class Min;
class Mul;
class Softmax;
class Sub;
class Tensor;
class cxSoftmax13;
class ComputeOperator;
} // namespace onnc

namespace qelv {

class ExpNegLut;
class QELVLut;
class QELVTensor;
class SubGraphManager;

namespace t3 {

//===----------------------------------------------------------------------===//
// Add, Mul, Sub, Div, Max, Min (ElementwiseOperators.cpp)
//===----------------------------------------------------------------------===//

/// The whole operator as region tasks (heights of 8192, widths of 8188,
/// channels of 8192, channels innermost, batch outermost); pActivation the
/// fused activation or null.
void emitAddTiled(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Add& pOp,
                  const onnc::ComputeOperator* pActivation);
void emitMulTiled(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Mul& pOp,
                  const onnc::ComputeOperator* pActivation);
/// One task for one region of one batch item (an all-zero region is the
/// whole tensor).
void emitAdd(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Add& pOp,
             const onnc::ComputeOperator* pActivation, int32_t pBatch, bool pBatchFolded, Region pRegion,
             bool pRawChannels);
void emitMul(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Mul& pOp,
             const onnc::ComputeOperator* pActivation, int32_t pBatch, bool pBatchFolded, Region pRegion,
             bool pRawChannels);

/// Sub and Div: every batch item (and, for four dimensions, every region).
void emitSubWhole(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Sub& pOp,
                  bool pRawChannels);
void emitDivWhole(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Div& pOp,
                  bool pRawChannels);
void emitSub(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Sub& pOp, int32_t pBatch,
             bool pRawChannels, Region pRegion);
void emitDiv(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Div& pOp, int32_t pBatch,
             bool pRawChannels, Region pRegion);
/// Max and Min: one task over the whole tensors.
void emitMax(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Max& pOp);
void emitMin(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Min& pOp);
/// The constants of Mul, Sub, Max and Min are the shared T3/T4 forms
/// (qelv/emit/StageConstants.h).

//===----------------------------------------------------------------------===//
// Activations (qelv/emit/StageActivation.h)
//===----------------------------------------------------------------------===//

/// The piecewise-linear activations are the shared T3/T4 programme.
using qelv::emitActivation;
using qelv::emitStandaloneActivation;

//===----------------------------------------------------------------------===//
// Look-up-table activations (LutActivation.cpp)
//===----------------------------------------------------------------------===//

/// The table passes are the shared T3/T4 programme.
using qelv::buildLutUpload;
using qelv::createLutRegisterTask;
using qelv::setupLutOutput;
using qelv::setupLutTask;
/// The float32 to float16 output stage of a pass (two float16 multipliers).
void setupLutOutputStage(QELVTargetContext& pContext, const Task& pTask, const onnc::Tensor& pX, uint16_t pM1,
                         uint16_t pM2);
/// The tasks of a LUT activation of pX into pY and, once per table name,
/// its upload in the context's LUT map.
void emitLutActivation(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pX,
                       const onnc::Tensor& pY, const QELVLut& pLut);
/// The table pass writing e^x of the Exp's input into its output (the
/// exponentials of a softmax, inputs at most 0).
void emitExpNegLut(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Exp& pExp,
                   const ExpNegLut& pTable);

//===----------------------------------------------------------------------===//
// Softmax over the channels (Softmax.cpp)
//===----------------------------------------------------------------------===//

/// Float16 input and output, one pixel an item (cxSoftmax13: also a height
/// or width of 0), the channel axis (a negative axis counted from the
/// rank), channels within one channel tile; Softmax also needs its scratch
/// input.
bool isSoftmaxSupported(const QELVTargetContext& pContext, const onnc::Softmax& pOp);
bool isCxSoftmax13Supported(const QELVTargetContext& pContext, const onnc::cxSoftmax13& pOp);
/// The stage of a reduce-max task (float16, the full clamps).
void setupReduceMaxStage(const QELVTargetContext& pContext, const Task& pTask);
/// One reduce-max task of pPixels pixels (at most 128; more logs and makes
/// no task) and pChannels channels.
void emitReduceMaxTile(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pIn,
                       const onnc::Tensor& pOut, uint32_t pSourceOffset, uint32_t pDestinationOffset,
                       int64_t pPixels, int64_t pChannels);
/// The maximum over the channels of every pixel of pIn into the
/// one-channel pOut: batch entries, runs of 128 pixels, channel tiles.
void emitSoftmaxReduceMax(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pIn,
                          const onnc::Tensor& pOut);
/// A one-channel source spread over pFactor channels of the destination
/// (another source is a Refusal).
void emitChannelReplicate(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pSource,
                          const onnc::Tensor& pDestination, int64_t pFactor);
/// The spread when the destination has more channels than the source.
void emitReduceLayout(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pSource,
                      const onnc::Tensor& pDestination);
/// The constant "<input>_rs_weight" of the sum: 16 kernels of the input's
/// channels up to 16, kernel 0 ones over the real channels, in the engine's
/// order, registered for pOp.
void buildReduceSumWeight(QELVTargetContext& pContext, const onnc::ComputeOperator& pOp, onnc::Tensor& pWeight,
                          std::shared_ptr<QELVTensor>& pBuffer);
/// The zones' sizes and shapes of one item of pX.
void planSoftmaxZones(const QELVTargetContext& pContext, const onnc::Tensor& pX, SubGraphManager& pManager);
/// The tensors of the steps: the input, the tensor that holds the zones,
/// the output, the sum's weight; whether the zones are cleared first.
struct SoftmaxTensors {
  onnc::Tensor* input;
  onnc::Tensor* zoneBase;
  onnc::Tensor* output;
  onnc::Tensor* weight;
  bool clearZone;
};
/// The seven steps of item pItem (its input and output addressed at the
/// item).
void emitSoftmax(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
                 const SubGraphManager& pManager, const SoftmaxTensors& pTensors, int64_t pItem);
/// The weight, the zones and the steps of every item.
void prepareSoftmax(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Softmax& pOp);
void prepareCxSoftmax13(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::cxSoftmax13& pOp);

//===----------------------------------------------------------------------===//
// Recurrent layers (RecurrentSupport.cpp, LstmLayer.cpp)
//===----------------------------------------------------------------------===//

/// A requantising copy of pSource into pDestination (pChannels real channels
/// of a one-pixel map, the aligned count of a larger one) and, for an 8- or
/// 16-bit map whose pChannels leave part of the last atom, a "_clrpad" pass
/// over that atom of every pixel.
void emitClearPadTask(QELVTargetContext& pContext, const OperatorRecord& pRecord, onnc::Tensor& pSource,
                      onnc::Tensor& pDestination, int32_t pChannels);
/// A recurrent-layout tensor converted to pDestination's narrower kind
/// through eight-channel lines, with a "_clrpad" pass where they leave half
/// an atom.
void emitRecurrentNarrowing(QELVTargetContext& pContext, const OperatorRecord& pRecord, onnc::Tensor& pSource,
                            onnc::Tensor& pDestination);
/// A tensor converted to pDestination's wider kind through sixteen-channel
/// lines.
void emitRecurrentWidening(QELVTargetContext& pContext, const OperatorRecord& pRecord, onnc::Tensor& pSource,
                           onnc::Tensor& pDestination);
/// The LSTM variants the NPU does not run end the compilation.
using recurrent::abortPeepholeCifgLstm;
using recurrent::failUnsupportedCifgLstm;
using recurrent::failUnsupportedPeepholeLstm;

/// The LSTM and cxLSTM layers on the shared chain; false when the layer
/// stays on the CPU (its reason logged).
bool prepareLstm(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::LSTM& pOp);
bool prepareCxLstm(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::cxLSTM& pOp);
/// The step patch of the tasks [pFirstTask, end) of one step of an LSTM
/// (pProxy: the step's operator, null for conversions and copies), then
/// their names "_seq<step>_<step name>..."; the record's task count.
int32_t adjustLstmStepTasks(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::LSTM& pOp,
                            const onnc::ComputeOperator* pProxy, const RNNStepRecord& pStep, const RnnSubOpMap& pMap,
                            int32_t pFirstTask, int32_t pGate, const std::string& pStepName);

} // namespace t3
} // namespace qelv

#endif
