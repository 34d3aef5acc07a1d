//===- RecurrentChain.cpp - Proxy steps of Lite recurrent layers ------------===//
#include "RecurrentChain.h"

#include <qelv/emit/lite/LiteArith.h>
#include <qelv/emit/lite/LutActivation.h>
#include <qelv/emit/lite/PrecisionConverter.h>

namespace qelv {
namespace lite {

void RecurrentChain::emitProjection(const onnc::Conv& pConv) {
  const size_t before = record->regTasks.size();
  // A projection the planner cannot tile leaves part of a programme: the
  // step then counts as refused.
  if (!emitConv(context, record, pConv, nullptr, nullptr, true))
    record->regTasks.resize(before);
}

// A hidden vector is one region of one task; the gate sums of a batch
// (views of one image an item) are one task an item, all or none: an item
// refused drops the items before it, so the step appends nothing and the
// walk leaves the layer to the CPU instead of running a sum of fewer items.
void RecurrentChain::emitSum(const onnc::Add& pAdd, const Region& pRegion) {
  const onnc::Tensor* a = recurrent::inputOf(&pAdd, 0);
  const int64_t items = a && !a->dims.empty() ? a->dims[0] : 1;
  const size_t before = record->regTasks.size();
  if (items <= 1) {
    if (!emitItemSum(pAdd, 0, pRegion))
      record->regTasks.resize(before);
    return;
  }
  for (int64_t n = 0; n < items; ++n)
    if (!emitItemSum(pAdd, static_cast<int32_t>(n), Region{})) {
      record->regTasks.resize(before);
      return;
    }
}

bool RecurrentChain::emitItemSum(const onnc::Add& pAdd, int32_t pItem, const Region& pRegion) {
  return emitAdd(context, record, pAdd, nullptr, pItem, false, pRegion, true);
}

void RecurrentChain::emitProduct(const onnc::Mul& pMul, const Region& pRegion) {
  emitMul(context, record, pMul, nullptr, 0, false, pRegion, true);
}

// The Lite gate sums write their float16 results themselves: a chain's
// narrowing step has no task of its own.
void RecurrentChain::emitNarrowing(onnc::Tensor&, onnc::Tensor&, int32_t) {}

// The Lite chain's tables are named "sigmoid" and "tanh" (every layer of a
// model shares the two uploads) over their default ranges.
void RecurrentChain::emitTable(const onnc::Sigmoid& pOp, const QELVLut&) {
  SigmoidLut table("sigmoid", true);
  emitLutActivation(context, record, pOp, table);
}

void RecurrentChain::emitTable(const onnc::Tanh& pOp, const QELVLut&) {
  TanhLut table("tanh", true);
  emitLutActivation(context, record, pOp, table);
}

void RecurrentChain::emitCopy(onnc::Tensor& pSource, onnc::Tensor& pDestination, int32_t) {
  emitClearPadTask(context, record, pSource, pDestination, 0);
}

// An integer layer's int16 results become int8 in chunks of channels; the
// cell product of the first step reads an int8 initial cell state itself,
// so the Lite chain has no widening task.
void RecurrentChain::emitRequantize(onnc::Tensor& pFrom, onnc::Tensor& pTo, int32_t pChunk) {
  const PrecisionConverter converter(context, pFrom.kind(), pTo.kind());
  emitChunkedRequantize(context, record, pFrom, pTo, converter, pChunk);
}

} // namespace lite
} // namespace qelv
