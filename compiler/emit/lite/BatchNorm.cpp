//===- BatchNorm.cpp - BatchNormalization and MatMul constants on Lite -----===//
//
// A prepared BatchNormalization (Y = X x scale + bias per channel) is one
// pass of the pipe per tile: the scale on the first free multiplying unit,
// the bias on the first free adding unit, both read per channel.
//
// A MatMul runs on the CPU of a Lite build; its float32 constants are
// brought to the precision the CPU kernel reads beside the build's
// features (float16, or int8 with the constant's own quantisation).
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/lite/LiteArith.h>

#include <qelv/emit/BatchNormTasks.h>
#include <qelv/emit/lite/EltwiseConfigurator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/FixedPoint.h>

namespace qelv {
namespace lite {

bool isStageBatchNorm(const onnc::BatchNormalization& pOp) {
  if (pOp.getNumOfInputs() < 3 || pOp.getNumOfOutputs() < 1 || !withinStage(pOp))
    return false;
  const onnc::Tensor& x = inputTensor(pOp, 0);
  const onnc::Tensor& y = outputTensor(pOp);
  const int64_t channels = dims4(y)[1];
  // The parameters are one value per channel (or one for all).
  for (unsigned i = 1; i < 3; ++i) {
    const int64_t n = elementCount(inputTensor(pOp, i));
    if (n != channels && n != 1)
      return false;
  }
  return x.dims.size() >= 2 && isStreamKind(x.kind()) && isStreamKind(y.kind());
}

void emitBatchNormalization(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                            const onnc::BatchNormalization& pOp) {
  emitBatchNormTiles<EltwiseConfigurator>(pContext, pRecord, pOp);
}

void prepareMatMulConstInputs(QELVTargetContext& pContext, const onnc::ComputeOperator& pMatMul) {
  for (unsigned i = 0; i < 2 && i < pMatMul.getNumOfInputs(); ++i) {
    onnc::Tensor& t = inputTensor(pMatMul, i);
    if (!isFloatConstant(t) || !t.data)
      continue;
    if (t.dtype == "float16") {
      convertTensorToFp16(t);
    } else if (t.dtype == "int8" && !t.scale.empty()) {
      quantizeTensorToInt8(t);
    } else {
      // No quantisation to bring it to: it stays float32, as the kernel
      // of a float32 MatMul reads it.
      continue;
    }
    t.data->elemType = static_cast<uint8_t>(t.kind());
    t.data->npuByteSize = static_cast<int32_t>(t.data->size);
    pContext.addTensor(t.getName(), t.data);
  }
}

} // namespace lite
} // namespace qelv
