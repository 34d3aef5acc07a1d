//===- BufferView.h - Registered views of a graph tensor's bytes ------------===//
//
// An emitter that registers a tensor in the target context under another
// shape, kind or layout but over the same bytes (a recurrent layer's bias and
// states, a precision conversion's input) makes a view of the graph tensor's
// buffer. The registered tensors are serialised after the compile has let go
// of the graph's data, so a view keeps the buffer it reads alive: a plain
// attachBuffer() view would be serialised from freed memory.
//
//     auto view = qelv::makeBufferView(tensor.data);   // same bytes, kept
//     view->name = tensor.getName();
//     context->addTensor(view->name, view);
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_BUFFERVIEW_H
#define QELV_EMIT_BUFFERVIEW_H

#include <qelv/QELVTensor.h>

#include <memory>

namespace qelv {

/// A new tensor viewing pOwner's bytes (from its first byte, pOwner->size
/// of them; empty when pOwner holds none) that keeps pOwner alive as long as
/// the view lasts. The view's metadata is left for the caller to set.
std::shared_ptr<QELVTensor> makeBufferView(const std::shared_ptr<QELVTensor>& pOwner);

} // namespace qelv

#endif
