//===- TopN.cpp - The best scores of an output ----------------------------===//
#include <qelv/simruntime/TopN.h>

#include <qelv/Logging.h>
#include <qelv/QELVTensor.h>
#include <qelv/simruntime/DtypeConvert.h>
#include <qelv/simruntime/Nc1hwc2Unpack.h>
#include <qelv/common/TensorHelpers.h>

#include <algorithm>

namespace qelv {

// Ranks the values of an output tensor and returns or logs the highest ones with their positions.
// Both entry points first obtain a float view, which is the tensor itself when it already holds
// plain floats and a converted copy otherwise, and then run the same selection over it. An element
// type without a converter, or a conversion that fails, ends in an empty list or no printout
// instead of an exception. Nothing is kept between calls.
typedef std::shared_ptr<QELVTensor> Ptr;

Ptr convertForTopN(const Ptr& pTensor) {
  const int type = pTensor->elemType;
  int (*convert)(const Ptr&, Ptr&, bool) = nullptr;
  bool flag = false;
  if (pTensor->layout == 64) {
    switch (type) {
    case 3: convert = unpackNc1hwc2Int8ToNchwFloat, flag = true; break;
    case 5: convert = unpackNc1hwc2Int16ToNchwFloat, flag = true; break;
    case 6: convert = unpackNc1hwc2Int32ToNchwFloat, flag = true; break;
    case 10: convert = unpackNc1hwc2Fp16ToNchwFloat; break;
    default: break;
    }
  } else {
    switch (type) {
    case 1: return pTensor;
    // A uint8 output (an image, a class map) is scored by its values: a
    // report on a good run must not leave an error behind.
    case 2: convert = convertUint8ToFloat; break;
    case 3:
    case 9: convert = convertInt8ToFloat, flag = true; break;
    case 5: convert = convertInt16ToFloat, flag = true; break;
    case 6: convert = convertInt32ToFloat; break;
    case 7: convert = convertInt64ToFloat; break;
    case 10: convert = convertTensorDtype<float16, float>; break;
    default: break;
    }
  }
  // Two failures end in a null view: a type missing from the switch is logged here, while a
  // converter's non-zero result is passed on without a message from this function.
  if (!convert) {
    QELV_LOG_E("Meet unsupported tensor dtype: %d for topN", type);
    return nullptr;
  }
  Ptr out;
  if (convert(pTensor, out, flag) != 0)
    return nullptr;
  return out;
}

ScoreList selectTopN(const float* pScores, int64_t pCount, int pN) {
  ScoreList all;
  // Returning before pScores is read lets callers pass a null pointer together with a count of 0.
  if (pCount <= 0 || pN <= 0)
    return all;
  all.reserve(static_cast<size_t>(pCount));
  for (int64_t i = 0; i < pCount; ++i)
    all.emplace_back(pScores[i], static_cast<int32_t>(i));
  const size_t k = std::min<size_t>(static_cast<size_t>(pN), all.size());
  // Only the first k places get sorted, so asking for 5 of 1000 scores avoids ordering the rest.
  // Equal scores come out in no guaranteed order, because the comparison ignores the index.
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end(),
                    [](const std::pair<float, int32_t>& a, const std::pair<float, int32_t>& b) {
                      return a.first > b.first;
                    });
  all.resize(k);
  return all;
}

namespace {

/// The float view's values and how many there are (0 without a buffer).
int64_t valueCount(const QELVTensor& pView) {
  // Taking the smaller count keeps the ranking inside the buffer: a shape of 1000 values over 2048
  // bytes gives 512.
  const int64_t n = getShapeProduct(pView.preLayoutDims, 0, -1);
  const int64_t held = pView.bytes() ? static_cast<int64_t>(pView.size / sizeof(float)) : 0;
  return std::min(n, held);
}

void printBlock(const ScoreList& pList) {
  QELV_LOG_I("---- Top%d ----", static_cast<int>(pList.size()));
  for (const auto& entry : pList)
    QELV_LOG_I("%8.6f - %d", entry.first, entry.second);
}

} // namespace

ScoreList topNOfTensor(const Ptr& pTensor, int pN) {
  const Ptr view = convertForTopN(pTensor);
  if (!view)
    return ScoreList();
  return selectTopN(reinterpret_cast<const float*>(view->bytes()), valueCount(*view), pN);
}

void printTopN(const Ptr& pTensor, int pN) {
  // The check has to come first because convertForTopN dereferences its argument at once.
  if (!pTensor)
    return;
  const Ptr view = convertForTopN(pTensor);
  if (!view)
    return;
  const float* scores = reinterpret_cast<const float*>(view->bytes());
  const int32_t batch = view->dims.empty() ? 1 : view->dims[0];
  // Views with fewer than three dimensions are ranked as one list, so {4, 10} gives a single block
  // with indexes up to 39.
  if (batch == 1 || view->dims.size() < 3) {
    printBlock(selectTopN(scores, valueCount(*view), pN));
    return;
  }
  if (batch <= 0)
    return;
  // Bytes per batch item, then floats: {2, 3, 4} holds 96 bytes, so 48 per item and 12 values.
  // Indexes restart at 0 in each block.
  const int64_t perBatch = static_cast<int64_t>(view->size / static_cast<uint64_t>(batch)) / 4;
  for (int32_t b = 0; b < batch; ++b) {
    QELV_LOG_I("<batch: %d>", b);
    printBlock(selectTopN(scores + b * perBatch, perBatch, pN));
  }
}

} // namespace qelv
