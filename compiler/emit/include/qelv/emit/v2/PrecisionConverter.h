//===- PrecisionConverter.h - Element-kind conversion on the V2 NPU -------===//
#ifndef QELV_EMIT_V2_PRECISIONCONVERTER_H
#define QELV_EMIT_V2_PRECISIONCONVERTER_H

#include <qelv/emit/v2/V2Emitters.h>

#include <cstdint>
#include <string>

namespace qelv {
namespace v2 {

/// Converts data of one element kind into another: integer to float16
/// (dequantisation), float16 to integer (quantisation), integer to integer
/// (requantisation), widening or narrowing between bit widths. A value
/// object for one pair of kinds, built on the stack:
///   - as a field writer (apply, applyNarrowing) for a task that another
///     emitter fills: the stage then reads one precision and writes the
///     other;
///   - as an emitter (emit): the whole conversion of one chunk, a width
///     conversion task ("_prectrans") and a rescaling task ("_dequant"),
///     appended in execution order.
///
///     PrecisionConverter conv(context, Value::kInt8, Value::kFloat16);
///     conv.emit(record, context.createRegisterTask(), context.createRegisterTask(),
///               in, out, true, batch, 0, 0, channels);
class PrecisionConverter {
public:
  PrecisionConverter(QELVTargetContext& pContext, int32_t pInputKind, int32_t pOutputKind);
  ~PrecisionConverter() {}

  /// Widening set-up of the task's stage (surface factor, scaled 0x400C
  /// bits 9-24).
  void apply(const TaskPtr& pTask);
  void applyToTask(const TaskPtr& pTask) { apply(pTask); }
  /// Narrowing set-up: the narrowed data is read back as two half-surfaces
  /// of pTensor.
  void applyNarrowing(const TaskPtr& pTask, const onnc::Tensor* pTensor);
  void setSurfaceFactor(const TaskPtr& pTask);
  void doubleSurfaceStrides(const TaskPtr& pTask);

  /// Fills pTask as a "_prectrans" copy of pInput into pOutput and appends
  /// it. Without pKeep the record's earlier tasks write the intermediate.
  void emitTransformTask(const OperatorRecord& pRecord, const TaskPtr& pTask,
                         const onnc::Tensor* pInput, const onnc::Tensor* pOutput, bool pKeep,
                         int32_t pBatch, int32_t pInputOffset, int32_t pOutputOffset,
                         int32_t pChannels);
  /// Fills pTask as an in-place "_dequant" rescaling of pX from pSource's
  /// quantisation to pTarget's (not appended).
  void emitQuantTask(const TaskPtr& pTask, const onnc::Tensor* pX, const onnc::Tensor* pSource,
                     const onnc::Tensor* pTarget, int32_t pBatch, int32_t pOffset,
                     int32_t pChannels);
  /// Appends the tasks of the conversion of one chunk (pChannels channels
  /// of batch pBatch, from the byte offsets on) to the record: for an
  /// integer input the width task then the rescaling, for a float input
  /// the rescaling into the intermediate then the width task.
  void emit(const OperatorRecord& pRecord, const TaskPtr& pFirst, const TaskPtr& pSecond,
            const onnc::Tensor* pInput, const onnc::Tensor* pOutput, bool pKeep, int32_t pBatch,
            int32_t pInputOffset, int32_t pOutputOffset, int32_t pChannels);
  /// Names the intermediate after the tensor and registers a view of its
  /// buffer in NC1HWC2 layout with the context.
  void registerCastTensor(const OperatorRecord& pRecord, const onnc::Tensor* pTensor);

  QELVPrecisionInfo inputInfo;
  QELVPrecisionInfo outputInfo;
  QELVTargetContext* context;
  int32_t inputKind;
  int32_t outputKind;
  int32_t convertMode = 0;
  std::string suffix = "_cast";
  std::string name = "Default_cast"; ///< the intermediate tensor's name

private:
  bool intInput() const;
  bool intOutput() const;
};

} // namespace v2
} // namespace qelv

#endif
