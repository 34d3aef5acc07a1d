//===- SliceParams.h - A Slice as four windows of N, C, H, W -------------===//
//
// The Slice's starts, ends, axes and steps inputs read into one record of
// four entries each, indexed by axis (N, C, H, W): negative starts and ends
// count from the dimension's end, starts stop at the last index and ends at
// the dimension's size, and an end left at its default -1 becomes the
// dimension's size. The V2 and T3 emitters copy a Slice's window with it.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_SLICEPARAMS_H
#define QELV_EMIT_SLICEPARAMS_H

#include <cstdint>
#include <vector>

namespace onnc {
class ComputeOperator;
}

namespace qelv {

struct SliceParams {
  std::vector<int64_t> starts{0, 0, 0, 0};
  std::vector<int64_t> ends{-1, -1, -1, -1};
  std::vector<int64_t> axes{0, 1, 2, 3};
  std::vector<int64_t> steps{1, 1, 1, 1};
};

/// The record of a Slice (data, starts, ends and the optional axes and
/// steps inputs); without an axes input the starts name axes 0, 1, 2, ...
/// An axis beyond the four of the record is left out.
SliceParams readSliceParams(const onnc::ComputeOperator& pSlice);

} // namespace qelv

#endif
