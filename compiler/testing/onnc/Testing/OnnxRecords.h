//===- OnnxRecords.h - Small ONNX records for the tests of every layer -----===//
//
// addInitializer appends an initializer record of a name, an element type
// and dimensions (no values) to a graph; the caller fills its data.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_TESTING_ONNXRECORDS_H
#define ONNC_TESTING_ONNXRECORDS_H

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <vector>

namespace onnc {

inline onnx::TensorProto* addInitializer(onnx::GraphProto& pGraph, const char* pName, int pType,
                                         const std::vector<int64_t>& pDims) {
  onnx::TensorProto* t = pGraph.add_initializer();
  t->set_name(pName);
  t->set_data_type(pType);
  for (int64_t d : pDims)
    t->add_dims(d);
  return t;
}

} // namespace onnc

#endif
