//===- LutTask.h - Look-up-table passes of the V2 NPU ---------------------===//
//
// On V2 a look-up-table activation runs as element-wise passes of blocks
// 0x4000 and 0x5000: each pass maps every input element to a table index
// (multiplier, offset, shift at 0x4060-0x4068), looks it up in the two half
// tables of the table unit (0x4100-0x412C) and rescales the table value
// (0x4080-0x4088). The table itself reaches the table unit through a
// separate command list, built once per table name and kept in the target
// context.
//
//     auto task = context.createRegisterTask();
//     qelv::v2::setupLutTask(context, task, w, h, c, surface, context.getPrecisionInfo(kind));
//     qelv::v2::setupLutOutput(table, task, input, output);   // a copy of the table
//     auto upload = qelv::v2::createHardSwishLutRegisterTask(context, table);
//
// None of these report errors: the LUT emitters refuse element types and
// geometries the pass cannot take before they get here.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_V2_LUTTASK_H
#define QELV_EMIT_V2_LUTTASK_H

#include <qelv/QELVTargetContext.h>

#include <cstdint>
#include <memory>
#include <string>

namespace onnc {
class Tensor;
} // namespace onnc

namespace qelv {

class QELVLut;
class QELVRegisterTask;
class QELVTensor;

namespace v2 {

/// Geometry (width <= 8176, height <= 8192, channels <= 8192, the surface
/// stride: positions of one channel-atom plane), stage enables and
/// precision fields of one LUT pass over data of pPrecision.
void setupLutTask(QELVTargetContext& pContext, const std::shared_ptr<QELVRegisterTask>& pTask,
                  int32_t pWidth, int32_t pHeight, int32_t pChannels, int32_t pSurfaceStride,
                  QELVPrecisionInfo pPrecision);

/// The index mapping of the pass's input (int8 and int16 through the
/// table's fixed-point mapping of the input's quantisation, float16 through
/// the float16 index scale), the value rescaling into the output's
/// quantisation, and the table window. pTable is the pass's own copy: its
/// fixed-point members are rewritten.
void setupLutOutputOf(QELVLut& pTable, const std::shared_ptr<QELVRegisterTask>& pTask,
                      const onnc::Tensor& pInput, const onnc::Tensor& pOutput);

template <typename LutClass>
void setupLutOutput(LutClass pTable, const std::shared_ptr<QELVRegisterTask>& pTask,
                    const onnc::Tensor& pInput, const onnc::Tensor& pOutput) {
  setupLutOutputOf(pTable, pTask, pInput, pOutput);
}

/// The float32-to-float16 output stage of the float16 path: stage 1 and
/// stage 2 multiply by the two float16 patterns (each the square root of
/// 2^-15 / the table's value scale), the result narrowed to float16 with
/// pTensor as the read-back operand.
void setupLutOutputStage(QELVTargetContext& pContext, const std::shared_ptr<QELVRegisterTask>& pTask,
                         const onnc::Tensor& pTensor, uint16_t pFirstMultiplier,
                         uint16_t pSecondMultiplier);

/// A 16-byte int8 pass over a placeholder tensor named pName: the head of a
/// table upload.
std::shared_ptr<QELVRegisterTask> createLutRegisterTask(QELVTargetContext& pContext,
                                                        const std::string& pName);

/// The upload of the table: the command list of the placeholder pass, then
/// the lower half-table (header 0x20000) and the upper one (header 0x30000)
/// through the table unit's access and data registers, in a tensor of
/// 8-byte command entries (element type 13, category 7, the table's name).
std::shared_ptr<QELVTensor> createHardSwishLutRegisterTask(QELVTargetContext& pContext,
                                                           const QELVLut& pTable);

/// The upload tensor of pTable as the context keeps it: made and stored
/// (element type 13, category 6) unless the context holds a table of that
/// name already; the stored one either way.
std::shared_ptr<QELVTensor> registerLutTable(QELVTargetContext& pContext, const QELVLut& pTable);

} // namespace v2
} // namespace qelv

#endif
