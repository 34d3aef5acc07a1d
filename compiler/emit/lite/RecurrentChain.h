//===- RecurrentChain.h - Proxy steps of Lite recurrent layers --------------===//
//
// The proxy-step chain of qelv/emit/RecurrentLayer.h run through the Lite
// emitters: the convolution planner for the products, one element-wise task
// per sum or product of a hidden vector, the table activations, the
// requantising copy.
//
//===----------------------------------------------------------------------===//
#ifndef QELVC_EMIT_LITE_RECURRENTCHAIN_H
#define QELVC_EMIT_LITE_RECURRENTCHAIN_H

#include <qelv/emit/lite/Recurrent.h>

namespace qelv {
namespace lite {

class RecurrentChain : public recurrent::Chain {
public:
  using recurrent::Chain::Chain;

protected:
  void emitProjection(const onnc::Conv& pConv) override;
  void emitSum(const onnc::Add& pAdd, const Region& pRegion) override;
  void emitProduct(const onnc::Mul& pMul, const Region& pRegion) override;
  void emitNarrowing(onnc::Tensor& pFrom, onnc::Tensor& pTo, int32_t pElements) override;
  void emitTable(const onnc::Sigmoid& pOp, const QELVLut& pTable) override;
  void emitTable(const onnc::Tanh& pOp, const QELVLut& pTable) override;
  void emitCopy(onnc::Tensor& pSource, onnc::Tensor& pDestination, int32_t pChannels) override;
  void emitRequantize(onnc::Tensor& pFrom, onnc::Tensor& pTo, int32_t pChunk) override;
  /// The sum of batch item pItem over pRegion (the whole item when empty);
  /// false when the element-wise emitter refused it.
  virtual bool emitItemSum(const onnc::Add& pAdd, int32_t pItem, const Region& pRegion);
};

} // namespace lite
} // namespace qelv

#endif
