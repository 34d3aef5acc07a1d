//===- LutActivation.h - Table activations of the Lite NPU ----------------===//
//
// Sigmoid, Tanh, Softplus, HardSigmoid, HardSwish, cxHardSwish, Elu,
// cxSwish, cxMish and cxGelu run in the look-up-table stage of a Lite task.
// The visit builds the table of its kind (qelv::QELVLut, the same tables as
// every generation's) and hands it to emitLutActivation, which cuts the
// output into tasks and uploads the table once per compilation: the upload
// commands, both halves, are cached in the context under the table's key.
//
//     qelv::SigmoidLut table = lite::makeSigmoidTable();
//     lite::emitLutActivation(context, record, sigmoid, table);
//
// The key of a table whose contents depend on the operator's attributes
// (Elu's alpha, HardSigmoid's alpha and beta) carries them, so two such
// operators with other attributes get tables of their own.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_LITE_LUTACTIVATION_H
#define QELV_EMIT_LITE_LUTACTIVATION_H

#include <qelv/QELVTargetContext.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace onnc {
class ComputeOperator;
class Tensor;
} // namespace onnc

namespace qelv {
class QELVLut;
class QELVOperator;
class QELVRegisterTask;
class QELVTensor;

namespace lite {

/// The table a Lite visit builds for a table activation (the operator's
/// attributes for HardSigmoid and Elu); null for another kind.
std::unique_ptr<QELVLut> makeLiteLut(const onnc::ComputeOperator& pOp);

/// A Lite task whose pipe requantises an 8-byte int8 placeholder named
/// pName onto itself: the preamble of a table upload.
std::shared_ptr<QELVRegisterTask> createLutRegisterTask(QELVTargetContext& pContext, const std::string& pName);

/// The upload commands of half pHalf (0 or 1) of the table: the preamble's
/// registers, the access word 0x20000 | pHalf << 16 to 0x4100, the half's
/// 513 entries and its second entry once more to 0x4104. Category 7, named
/// after the table and the half.
std::shared_ptr<QELVTensor> buildLiteLutCommands(QELVTargetContext& pContext, const QELVLut& pTable,
                                                 int32_t pHalf);

/// Makes sure the table is uploaded: both halves joined (category 6) in the
/// context's table cache under its name, once per name.
void uploadLutTable(QELVTargetContext& pContext, const QELVLut& pTable);

/// The element-wise cube, precision and read engine of a table task over
/// pWidth x pHeight x pChannels elements of a plane of pPlane elements.
void setupLutTask(QELVTargetContext& pContext, const std::shared_ptr<QELVRegisterTask>& pTask, int32_t pWidth,
                  int32_t pHeight, int32_t pChannels, int32_t pPlane, const QELVPrecisionInfo& pPrecision);

/// The float32 to float16 output stage of a table's cast task, multiplying
/// by the two float16 factors.
void setupLutOutputStage(QELVTargetContext& pContext, const std::shared_ptr<QELVRegisterTask>& pTask,
                         uint16_t pFirst, uint16_t pSecond);

/// The table stage of one task (input and output conversion, table ranges,
/// slopes); pFused folds the task's own output conversion into the input.
void setupLutOutput(QELVLut& pTable, const std::shared_ptr<QELVRegisterTask>& pTask, const onnc::Tensor& pInput,
                    const onnc::Tensor& pOutput, bool pFused);

/// The half-precision factor s with s x s ~ 1 / (32767 x outputScale).
uint16_t lutRescaleFactor(const QELVLut& pTable);

/// The channels of one float16 table task (pChannels, at most its value on
/// entry) for a W x H x C cube, and, for a plane above the flat budget of
/// pMaxHeight rows of tileWidthLimit(), the plane limits: pMaxWidth takes
/// the old pMaxHeight and pMaxHeight the row limit. pHalf: channel groups of
/// 4, else 8. An empty plane changes nothing.
void computeTileSize(const QELVTargetContext& pContext, int32_t& pMaxWidth, int32_t& pMaxHeight,
                     int32_t& pChannels, int32_t pWidth, int32_t pHeight, int32_t pDepth, bool pHalf);

/// The flat plane a pooling pass-through writes pElements elements in:
/// lanes of 4 (pNarrow) or 8, the largest width not above tileWidthLimit()
/// that divides the lane rows, and the rows.
struct PassthroughPlane {
  int64_t lanes, width, height;
};
PassthroughPlane passthroughPlane(const QELVTargetContext& pContext, int64_t pElements, bool pNarrow);

/// The pooling block of a table task as a flat pass-through of the task's
/// cube that multiplies by the two float16 factors and writes pOutput at
/// the offset the task's output address (0x4020) holds.
void setupPoolPassthrough(const QELVTargetContext& pContext, const std::shared_ptr<QELVRegisterTask>& pTask,
                          const onnc::Tensor& pOutput, uint16_t pFirst, uint16_t pSecond);

/// Emits the table activation pOp into the record, one task per tile (per
/// float16 tile either the pool form, where the table allows it and the
/// plane has no padding positions, or a float32 table task and a cast task
/// back to float16), and uploads the table; false (nothing appended) for an
/// element type without a table programme (int8, int16 and float16 have
/// one).
bool emitLutActivation(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
                       const onnc::ComputeOperator& pOp, QELVLut& pTable);

/// An Elu fused into a convolution or element-wise task: the table stage
/// of that task, its precisions and the table upload; false for an element
/// type it has no programme for (int8 and float16 have one).
bool emitFusedLutActivation(QELVTargetContext& pContext, const onnc::ComputeOperator& pActivation,
                            QELVLut& pTable, const std::shared_ptr<QELVRegisterTask>& pTask);

/// After a convolution with a fused Elu on float16 data: the tasks that
/// scale the float32 table results back into the float16 output, covering
/// every position of the output's planes.
int emitEluPostConvPass(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
                        const onnc::ComputeOperator& pElu, const QELVLut& pTable);

} // namespace lite
} // namespace qelv

#endif
