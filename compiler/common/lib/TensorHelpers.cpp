//===- TensorHelpers.cpp --------------------------------------------------===//
#include <qelv/common/TensorHelpers.h>

#include <qelv/Support/StringUtils.h>

namespace qelv {

// Answers small questions about tensors: element counts, type names, printable shapes and host
// buffers. The count adds one product for each group of six dims, so twelve dims give the sum of
// two products.
int32_t getTensorElementCount(const QELVTensor& pTensor) {
  int32_t sum = 0;
  const int n = static_cast<int>(pTensor.dims.size());
  for (int g = 0; g < n; g += 6)
    sum += static_cast<int32_t>(getShapeProduct(pTensor.dims, g, g + 6));
  return sum;
}

std::string getDtypeName(int8_t pCode) {
  static const char* const s_Names[] = {"UNDEFINED", "FLOAT",  "UINT8",     "INT8",       "UINT16",
                                        "INT16",     "INT32",  "INT64",     "STRING",     "BOOL",
                                        "FLOAT16",   "DOUBLE", "UINT32",    "UINT64",     "COMPLEX64",
                                        "COMPLEX128", "BFLOAT16"};
  // Going through uint8_t turns negative codes into 128 to 255, which end in the empty name
  // instead of indexing before the table.
  const unsigned code = static_cast<uint8_t>(pCode);
  if (code <= 16)
    return s_Names[code];
  if (code == 64)
    return "INT4";
  if (code == 65)
    return "TF32";
  return std::string();
}

std::string shapeToString(const std::vector<int32_t>& pShape) {
  return "(" + joinInts(pShape) + ")";
}

std::string joinInts(const std::vector<int32_t>& pValues) {
  std::string text;
  for (size_t i = 0; i < pValues.size(); ++i)
    appendFormat(text, i ? ",%d" : "%d", pValues[i]);
  return text;
}

int allocateHost(QELVTensor& pTensor, uint64_t pBytes) {
  // A request for zero bytes still allocates one, so success always leaves a block behind; size is
  // then set back to the requested 0.
  return pTensor.allocate(pBytes ? pBytes : 1, kCpuMemory, 0) == 0 ? (pTensor.size = pBytes, 0)
                                                                   : kNoMemory;
}

} // namespace qelv
