//===- HostKernelCheck.h - Whether the host run takes a built operator ----===//
#ifndef QELV_INTERPRETER_HOST_KERNEL_CHECK_H
#define QELV_INTERPRETER_HOST_KERNEL_CHECK_H

#include <onnc/IR/ComputeOperator.h>

#include <string>

namespace qelv {
namespace interp {

/// Why the host run would refuse an operator of a build's graph.
struct HostRunRefusal {
  /// The run's own refusal (empty: the run takes the operator).
  std::string why;
  /// " (a part of the fused ...)" when a part of a fused operator refuses,
  /// else empty.
  std::string part;
  /// The element types the refusing executor takes, when its type table
  /// refused; empty when its attribute check did.
  std::string accepted;

  bool refused() const { return !why.empty(); }
};

/// Asks the executors of every operator that the host run executes for pOp
/// (a fused operator's parts one by one, as the interpreter's visitor runs
/// them) whether they would refuse it, without running anything: their
/// type tables, read as a build's graph is (an initializer that has handed
/// its data over counts by its dims), and their attribute checks. The
/// first refusal is returned.
HostRunRefusal hostRunRefusal(const onnc::ComputeOperator& pOp);

/// The refusal of a Conv's or ConvTranspose's dilations that the host run's
/// kernels cannot take (more than two that differ, or dilations that differ
/// per axis whose spread kernel exceeds the kernel side its kernels take),
/// naming the layer, its dilations and the spread kernel against that side;
/// empty for any other operator or dilations the kernels take.
std::string convDilationRefusal(const onnc::ComputeOperator& pOp);

} // namespace interp
} // namespace qelv

#endif
