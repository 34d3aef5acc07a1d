//===- TopN.h - The best scores of an output ------------------------------===//
//
// After a host simulation the interpreter prints the five best scores of
// every output (level I, shown from log level 2):
//
//     ---- Top5 ----
//     0.912345 - 281
//     ...
//
// An output whose first dim is above 1 (and that has three dims or more)
// gets one block per batch item, each after a line "<batch: b>".
//
//===----------------------------------------------------------------------===//
#ifndef QELV_SIMRUNTIME_TOPN_H
#define QELV_SIMRUNTIME_TOPN_H

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace qelv {

class QELVTensor;

typedef std::vector<std::pair<float, int32_t>> ScoreList;

/// A float32 view of the output (the tensor itself when it is float32), or
/// null after "Meet unsupported tensor dtype: %d for topN".
std::shared_ptr<QELVTensor> convertForTopN(const std::shared_ptr<QELVTensor>& pTensor);
/// The min(pN, pCount) best (score, index) pairs, best first.
ScoreList selectTopN(const float* pScores, int64_t pCount, int pN);
/// selectTopN over all elements of the float view (empty when it fails).
ScoreList topNOfTensor(const std::shared_ptr<QELVTensor>& pTensor, int pN);
/// Logs the report of one output.
void printTopN(const std::shared_ptr<QELVTensor>& pTensor, int pN);

} // namespace qelv

#endif
