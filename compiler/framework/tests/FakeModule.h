//===- FakeModule.h - A small module for the pass machinery tests ---------===//
#ifndef QELVC_FRAMEWORK_TESTS_FAKEMODULE_H
#define QELVC_FRAMEWORK_TESTS_FAKEMODULE_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace onnx {
struct Graph {
  std::string name;
};
} // namespace onnx

namespace onnc {

class ComputeGraph {
public:
  explicit ComputeGraph(const std::string& pName) : name(pName) {}
  std::string name;
  /// (type name, is a boundary operator)
  std::vector<std::pair<std::string, bool>> operators;
};

class Module {
public:
  uint32_t changeStamp = 0;
  unsigned unusedValueSweeps = 0; ///< calls of the eraseUnusedValues hook
  bool liveONNXGraph = true;
  std::vector<std::unique_ptr<ComputeGraph>> graphs;     // table order
  std::vector<std::unique_ptr<::onnx::Graph>> booked;    // table order

  ComputeGraph& addComputeGraph(const std::string& pName) {
    graphs.emplace_back(new ComputeGraph(pName));
    return *graphs.back();
  }
  ::onnx::Graph& book(const std::string& pName) {
    booked.emplace_back(new ::onnx::Graph{pName});
    return *booked.back();
  }
};

} // namespace onnc

#endif
