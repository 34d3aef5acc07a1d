//===- BufferView.cpp - Registered views of a graph tensor's bytes ----------===//
#include <qelv/emit/BufferView.h>

namespace qelv {

namespace {

/// The view and the tensor whose buffer it reads, in one allocation: the
/// shared pointer handed out points at the view and owns both.
struct KeptView {
  explicit KeptView(std::shared_ptr<QELVTensor> pOwner) : owner(std::move(pOwner)) {}
  std::shared_ptr<QELVTensor> owner;
  QELVTensor view;
};

} // namespace

std::shared_ptr<QELVTensor> makeBufferView(const std::shared_ptr<QELVTensor>& pOwner) {
  auto kept = std::make_shared<KeptView>(pOwner);
  std::shared_ptr<QELVTensor> view(kept, &kept->view);
  if (pOwner && pOwner->data)
    view->attachBuffer(pOwner->bytes(), pOwner->size, 0, kCpuMemory, 0);
  return view;
}

} // namespace qelv
