//===- PrecisionConverter.h - Element precision changes on a T3 task ------===//
//
// One precision change of the T3 element-wise stage: an int8 or int16
// result dequantised to a float kind, a float result quantised to an
// integer kind, one quantisation moved to another. The record holds the two
// precision records, the target's conversion mode (4 when the source has
// fewer bits than the destination, else 0 on T3) and the name that
// retargeted addresses point to.
//
//     qelv::t3::PrecisionConverter conv(context, onnc::Value::kInt8, onnc::Value::kFloat16);
//     conv.emit(record, taskA, taskB, in, out, true, 0, 0, 0, 0);
//     // taskA widens into out ("_prectrans"), taskB dequantises it ("_dequant")
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_T3_PRECISIONCONVERTER_H
#define QELV_EMIT_T3_PRECISIONCONVERTER_H

#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/t3/EltwiseConfigurator.h>

#include <memory>
#include <string>

namespace onnc {
class Tensor;
}

namespace qelv {
namespace t3 {

class PrecisionConverter {
public:
  /// float16 to float32, named "Default_cast".
  explicit PrecisionConverter(QELVTargetContext& pContext);
  /// pInType to pOutType, named "Default_cast".
  PrecisionConverter(QELVTargetContext& pContext, int pInType, int pOutType);
  /// pInType to pOutType named after pOut. pEmitNow false: the two tensors
  /// exchange names and pOut's memory is registered under its new name;
  /// true: a float input converted to an integer output is registered
  /// under its own name.
  PrecisionConverter(QELVTargetContext& pContext, const OperatorRecord& pOp, int pInType, int pOutType,
                     onnc::Tensor* pIn, onnc::Tensor* pOut, bool pEmitNow);

  /// Doubles 0x4024 bits 4-31 and both fields of 0x4038.
  void doubleSurfaceStrides(const Task& pTask) const;
  /// The line-count, precision-class and reader fields of a task whose
  /// precisions are set (0x5044 bits 15-17 in, 0x4010 bits 29-31 out).
  void setLineFields(const Task& pTask) const;
  /// The surface factor of the conversion (0x4050, 0x40C0).
  void setSurfaceFactor(const Task& pTask) const;
  /// setSurfaceFactor and the rescaling of 0x400C bits 9-24.
  void apply(const Task& pTask) const;
  /// The two-surface read of a conversion to fewer bits.
  void applyNarrowing(const Task& pTask, const onnc::Tensor* pIn) const;
  /// By kind: 0 re-points the task's output at the converter's name, 1 and
  /// 3 apply, 4 sets the surface factor.
  void applyToTask(const Task& pTask, int pKind) const;
  void applyByMode(const Task& pTask, int pMode) const { applyToTask(pTask, pMode); }

  /// The "_prectrans" task converting pIn into pOut (appended to pOp).
  void emitTransformTask(const OperatorRecord& pOp, const Task& pTask, const onnc::Tensor* pIn,
                         const onnc::Tensor* pOut, bool pKeepExisting, int32_t pIndex, int32_t pInOffset,
                         int32_t pOutOffset, int32_t pChannels) const;
  /// The transform task and, for an integer side, the "_dequant" task.
  void emit(const OperatorRecord& pOp, const Task& pTaskA, const Task& pTaskB, const onnc::Tensor* pIn,
            const onnc::Tensor* pOut, bool pKeepExisting, int32_t pIndex, int32_t pInOffset, int32_t pOutOffset,
            int32_t pChannels) const;
  /// Turns pTask into the in-place "_dequant" conversion of pT from pSource's
  /// quantisation to pDest's.
  void emitDequantTask(const Task& pTask, const onnc::Tensor* pT, const onnc::Tensor* pSource,
                       const onnc::Tensor* pDest, int32_t pBatch, uint32_t pOffset, uint32_t pChannels) const;

  QELVPrecisionInfo inPrecision{};
  QELVPrecisionInfo outPrecision{};
  QELVTargetContext* ctx;
  int inType;
  int outType;
  int convertMode = 0;
  std::string suffix = "_cast";
  std::string name;

private:
  void init(int pInType, int pOutType);
  void aliasOutput(onnc::Tensor* pIn, onnc::Tensor* pOut);
  void registerInput(onnc::Tensor* pIn);
};

} // namespace t3
} // namespace qelv

#endif
