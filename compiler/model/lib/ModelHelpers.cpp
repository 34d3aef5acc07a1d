//===- ModelHelpers.cpp - Packing, measuring and dumping a model ----------===//
#include "ModelBuild.h"

#include <onnc/IR/Module.h>
#include <qelv/QELVModel.h>
#include <qelv/regtask/QELVRegisterTask.h>
#include <qelv/simruntime/CodeNames.h>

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
  for (const auto& graph : subGraphs)
    for (const auto& t : graph->tensors) {
      if (!t || (t->category != kCategoryWeight && t->category != kCategoryCoeff))
        continue;
      t->placementOffset = total;
      t->npuByteSize = (t->npuByteSize + 63) & ~63;
      total += t->npuByteSize;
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
  for (const auto& graph : pSubGraphs) {
    int opIndex = 0;
    for (const auto& op : graph->operators) {
      int taskIndex = 0;
      for (const auto& task : op->regTasks) {
        const std::string suffix = task->name.empty() ? "" : "_" + task->name;
        char name[4096];
        std::snprintf(name, sizeof(name), "%s/%03d_%s_%02d%s_regtree.txt", pDir.c_str(), opIndex,
                      op->name.c_str(), taskIndex, suffix.c_str());
        if (FILE* f = std::fopen(name, "w+"))
          std::fclose(f);
        ++taskIndex;
      }
      ++opIndex;
    }
  }
}

void QELVModel::dumpPackedTensors(const std::string& pDir) const {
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
        char name[4096];
        std::snprintf(name, sizeof(name), "%s/%03d_%s_%s_shape%s.bin", pDir.c_str(), index,
                      op->name.c_str(), t->name.c_str(), shape.c_str());
        std::ofstream out(name, std::ios::binary);
        if (out && t->bytes())
          out.write(reinterpret_cast<const char*>(t->bytes()), static_cast<std::streamsize>(t->size));
      }
      ++index;
    }
  }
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
  return name + pSuffix;
}

namespace {

std::string pad(const std::string& pText, size_t pWidth) {
  return pText.size() >= pWidth ? pText : pText + std::string(pWidth - pText.size(), ' ');
}

std::string shapes(const QELVSubGraph& pGraph, const std::vector<int32_t>& pIndexes) {
  std::string text;
  for (int32_t i : pIndexes) {
    if (i < 0 || static_cast<size_t>(i) >= pGraph.tensors.size() || !pGraph.tensors[i])
      continue;
    text += "(";
    const std::vector<int32_t>& dims = pGraph.tensors[i]->preLayoutDims;
    for (size_t k = 0; k < dims.size(); ++k)
      text += (k ? "," : "") + std::to_string(dims[k]);
    text += "),";
  }
  if (!text.empty())
    text.pop_back();
  return text.empty() ? "\\" : text;
}

} // namespace

std::string formatOperatorPerfRow(const QELVOperator* pOp, const QELVSubGraph* pGraph,
                                  const std::string& pTarget, int pIndex) {
  static const size_t s_Widths[] = {4, 16, 8, 6, 44, 22, 14, 14, 14, 14, 14, 14, 16};
  std::vector<std::string> fields;
  if (!pOp || !pGraph) {
    fields = {"ID",         "OpType",     "DataType",     "Target",   "InputShape",
              "OutputShape", "DDR Cycles", "NPU Cycles", "Total Cycles", "Time(us)",
              "MacUsage(%)", "RW(KB)",     "FullName"};
  } else {
    static const char* const s_Targets[] = {"CPU", "GPU", "NPU", "RGA", "DSP"};
    std::string dtype = "\\";
    const std::vector<int32_t>& from =
        !pOp->inputs.empty() && pOp->type != "InputOperator" ? pOp->inputs : pOp->outputs;
    if (!from.empty() && from[0] >= 0 && static_cast<size_t>(from[0]) < pGraph->tensors.size() &&
        pGraph->tensors[from[0]])
      dtype = dtypeName(pGraph->tensors[from[0]]->elemType);
    fields = {std::to_string(pIndex),
              pOp->type,
              dtype,
              pOp->executionTarget < 5 ? s_Targets[pOp->executionTarget] : "",
              pOp->type == "InputOperator" ? "\\" : shapes(*pGraph, pOp->inputs),
              shapes(*pGraph, pOp->outputs),
              "0", "0", "0", "0", "\\", "0.00",
              pOp->name};
    (void)pTarget;
  }
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i)
    line += (i ? " " : "") + (i + 1 < fields.size() ? pad(fields[i], s_Widths[i]) : pad(fields[i], s_Widths[i]));
  return line + "\n";
}

} // namespace qelv
