//===- ModelHelpers.cpp - Packing, measuring and dumping a model ----------===//
#include "ModelBuild.h"

#include <onnc/IR/Module.h>
#include <onnc/Support/OutputFolder.h>
#include <onnc/Support/Sha256.h>
#include <qelv/QELVModel.h>
#include <qelv/regtask/QELVRegisterTask.h>
#include <qelv/common/CodeNames.h>

#include <onnx/common/ir.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

namespace qelv {

QELVModel::~QELVModel() {
  if (mapped)
    unmapModelFile();
}

int32_t QELVModel::assignPackedTensorOffsets() {
  int32_t total = 0;
  for (const auto& graph : subGraphs) {
    // The tensors whose addresses a task takes.
    std::vector<bool> addressed(graph->tensors.size(), false);
    for (const auto& op : graph->operators)
      for (const auto& task : op->regTasks)
        for (const auto& patch : task->patches)
          if (patch.second.tensorIndex >= 0 &&
              static_cast<size_t>(patch.second.tensorIndex) < addressed.size())
            addressed[static_cast<size_t>(patch.second.tensorIndex)] = true;
    for (size_t i = 0; i < graph->tensors.size(); ++i) {
      const auto& t = graph->tensors[i];
      if (!t || (t->category != kCategoryWeight && t->category != kCategoryCoeff))
        continue;
      t->placementOffset = total;
      // A constant that keeps its record without its data (nothing reads it,
      // the model build dropped it) and that no task addresses takes no room.
      if (!t->size && !addressed[i])
        continue;
      // The upload copies the whole buffer: a constant whose data outgrew
      // its NPU size (a batch normalisation's int16 scale and int32 bias)
      // gets the room of its data.
      const int64_t bytes = std::max<int64_t>(t->npuByteSize, static_cast<int64_t>(t->size));
      t->npuByteSize = static_cast<int32_t>((bytes + 63) & ~int64_t(63));
      total += t->npuByteSize;
    }
  }
  return total;
}

int32_t QELVModel::getPeakTensorEnd() const {
  int32_t peak = 0;
  for (const auto& graph : subGraphs)
    for (const auto& t : graph->tensors)
      if (t && t->category >= kCategoryInput && t->category <= kCategoryInternal)
        peak = std::max(peak, t->placementOffset + t->npuByteSize);
  return peak;
}

void dumpRegisterTreeFiles(const std::string& pDir,
                           const std::vector<std::shared_ptr<QELVSubGraph>>& pSubGraphs) {
  // The folder is opened once; every marker is made below that descriptor.
  std::string error;
  onnc::files::OutputFolder folder;
  if (!folder.open(pDir, false, true, error))
    return;
  for (const auto& graph : pSubGraphs) {
    int opIndex = 0;
    for (const auto& op : graph->operators) {
      int taskIndex = 0;
      for (const auto& task : op->regTasks) {
        const std::string suffix = task->name.empty() ? "" : "_" + task->name;
        char prefix[16], index[16];
        std::snprintf(prefix, sizeof(prefix), "%03d_", opIndex);
        std::snprintf(index, sizeof(index), "_%02d", taskIndex);
        const std::string name = fileNameWithin(prefix + op->name + index + suffix, "_regtree.txt");
        folder.writeFile(name, [](int) { return true; }, error);
        ++taskIndex;
      }
      ++opIndex;
    }
  }
}

void QELVModel::dumpPackedTensors(const std::string& pDir) const {
  std::string error;
  onnc::files::OutputFolder folder;
  if (!folder.open(pDir, false, true, error))
    return;
  for (const auto& graph : subGraphs) {
    int index = 0;
    for (const auto& op : graph->operators) {
      for (int32_t in : op->inputs) {
        const std::shared_ptr<QELVTensor>& t = graph->tensors.at(static_cast<size_t>(in));
        if (!t || (t->category != kCategoryWeight && t->category != kCategoryCoeff))
          continue;
        std::string shape;
        for (int32_t d : t->dims)
          shape += "_" + std::to_string(d);
        char prefix[16];
        std::snprintf(prefix, sizeof(prefix), "%03d_", index);
        const std::string name = fileNameWithin(prefix + op->name + "_" + t->name + "_shape" + shape, ".bin");
        folder.writeFile(
            name, [&](int pFD) { return !t->bytes() || onnc::files::writeAll(pFD, t->bytes(), t->size); }, error);
      }
      ++index;
    }
  }
}

std::string fileNameWithin(const std::string& pName, const std::string& pSuffix) {
  if (pName.size() + pSuffix.size() <= kFileNameBytes)
    return pName + pSuffix;
  // Cut at a character's start (no UTF-8 sequence split), then the digest
  // of the whole name: names that share the kept part stay apart.
  const std::string digest = onnc::sha256Hex(pName.data(), pName.size()).substr(0, 16);
  size_t keep = kFileNameBytes - pSuffix.size() - digest.size() - 1;
  while (keep > 0 && (static_cast<unsigned char>(pName[keep]) & 0xC0) == 0x80)
    --keep;
  return pName.substr(0, keep) + "-" + digest + pSuffix;
}

std::string modelFileName(const onnc::Module& pModule, const std::string& pFallback,
                          const std::string& pSuffix) {
  const std::shared_ptr<onnx::Graph>& graph = pModule.getRootTensorGraph();
  if (!graph)
    return pFallback + pSuffix;
  std::string name = graph->has_name() ? graph->name() : std::string();
  for (char& c : name) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '/' || c == '\\' || c == '\0')
      c = '_';
  }
  return fileNameWithin(name, pSuffix);
}

} // namespace qelv
