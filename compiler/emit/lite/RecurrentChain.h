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
  QELV_RECURRENT_CHAIN_EMITTERS
  void emitRequantize(onnc::Tensor& pFrom, onnc::Tensor& pTo, int32_t pChunk) override;
  /// The sum of batch item pItem over pRegion (the whole item when empty);
  /// false when the element-wise emitter refused it.
  virtual bool emitItemSum(const onnc::Add& pAdd, int32_t pItem, const Region& pRegion);
};

} // namespace lite
} // namespace qelv

#endif
