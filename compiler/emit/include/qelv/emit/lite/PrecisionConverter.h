//===- PrecisionConverter.h - Element-width changes of Lite tasks ---------===//
//
// Converts data of one element type into another on the Lite NPU: integer
// to float (dequantisation), float to integer (quantisation), integer to
// integer (requantisation), widening or narrowing between bit widths. A
// value object for one pair of types, built on the stack:
//   - as a field writer (apply, applyToTransform, setSurfaceFactor) for a
//     task that another emitter fills: the stage reads one width and writes
//     the other;
//   - as an emitter (emit): one chunk's width task ("_prectrans") and
//     rescaling task ("_dequant"), appended in execution order.
//
//     lite::PrecisionConverter conv(context, record, Value::kInt8, Value::kFloat16,
//                                   in, out, true);
//     conv.emit(record, context.createRegisterTask(), context.createRegisterTask(),
//               in, out, true, batch, 0, 0, channels);
//
// Conversion mode (by the widths): 5 widening to 32 bits, 4 other widening,
// 1 from 32 to 16 bits, 0 otherwise.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_LITE_PRECISIONCONVERTER_H
#define QELV_EMIT_LITE_PRECISIONCONVERTER_H

#include <qelv/QELVTargetContext.h>
#include <qelv/emit/lite/EltwiseConfigurator.h>

#include <cstdint>
#include <memory>
#include <string>

namespace qelv {
class QELVOperator;

namespace lite {

typedef std::shared_ptr<QELVOperator> RecordPtr;

class PrecisionConverter {
public:
  /// pInputType to pOutputType (ONNX element codes); named "Default_cast".
  PrecisionConverter(QELVTargetContext& pContext, int32_t pInputType, int32_t pOutputType);
  /// float32 to pOutputType.
  PrecisionConverter(QELVTargetContext& pContext, int32_t pOutputType);
  /// float16 to float32.
  explicit PrecisionConverter(QELVTargetContext& pContext);
  /// The converter of one output: named after pDestination. Unless
  /// pStandalone, pSource and pDestination exchange names (the earlier
  /// tasks of the operator then write the converter's intermediate) and a
  /// view of the destination's buffer is registered under its new name; a
  /// standalone conversion from a float to an integer type registers a view
  /// of the source's buffer under the source's name.
  PrecisionConverter(QELVTargetContext& pContext, const RecordPtr& pRecord, int32_t pInputType,
                     int32_t pOutputType, onnc::Tensor* pSource, onnc::Tensor* pDestination,
                     bool pStandalone);

  void doubleSurfaceStrides(const TaskPtr& pTask) const;
  void setSurfaceFactor(const TaskPtr& pTask) const;
  /// Layout of a widening conversion.
  void apply(const TaskPtr& pTask) const;
  void applyToTask(const TaskPtr& pTask) const;
  /// Layout of a narrowing conversion; in mode 0 the source is streamed a
  /// second time through read channel 3.
  void applyToTransform(const TaskPtr& pTask, const onnc::Tensor* pSource) const;
  /// Programs pTask as the in-place "_dequant" rescaling of pTensor from
  /// pQuantIn's quantisation to pQuantOut's (not appended).
  void emitDequant(const TaskPtr& pTask, const onnc::Tensor* pTensor, const onnc::Tensor* pQuantIn,
                   const onnc::Tensor* pQuantOut, int32_t pBatch, uint32_t pOffset,
                   int32_t pChannels) const;
  /// Programs pTask as the "_prectrans" width change of one chunk and
  /// appends it.
  void emitTransformTask(const RecordPtr& pRecord, const TaskPtr& pTask, const onnc::Tensor* pSource,
                         const onnc::Tensor* pDestination, bool pStandalone, int32_t pBatch,
                         int32_t pSourceOffset, int32_t pDestinationOffset, int32_t pChannels) const;
  /// Appends the tasks of one chunk's conversion.
  void emit(const RecordPtr& pRecord, const TaskPtr& pTransform, const TaskPtr& pDequant,
            const onnc::Tensor* pSource, const onnc::Tensor* pDestination, bool pStandalone,
            int32_t pBatch, int32_t pSourceOffset, int32_t pDestinationOffset, int32_t pChannels) const;

  bool integerInput() const;
  bool integerOutput() const;

  QELVPrecisionInfo inputInfo;
  QELVPrecisionInfo outputInfo;
  QELVTargetContext* context;
  int32_t inputType;
  int32_t outputType;
  int32_t convertMode = 0;
  std::string suffix = "_cast";
  std::string name; ///< the tensor the conversion's result is addressed by

private:
  void registerView(const onnc::Tensor* pTensor);
};

} // namespace lite
} // namespace qelv

#endif
