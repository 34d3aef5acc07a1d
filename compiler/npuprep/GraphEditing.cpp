//===- GraphEditing.cpp - Editing steps of the NPU preparation passes -----===//
#include "GraphEditing.h"

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Module.h>
#include <onnc/Support/FatalError.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace qelv {
namespace npu {

std::string formatString(const char* pFormat, ...) {
  va_list args;
  va_start(args, pFormat);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, pFormat, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0)
    std::vsnprintf(&out[0], out.size() + 1, pFormat, args);
  va_end(args);
  return out;
}

std::string splitAtLastUnderscore(const std::string& pName) {
  const size_t cut = pName.rfind('_');
  return cut == std::string::npos ? pName : pName.substr(cut + 1);
}

std::string firstFreeName(const onnc::ComputeGraph& pGraph, const char* pFormat,
                          const std::string& pBase) {
  const onnc::Module* module = pGraph.getModule();
  for (int i = 0;; ++i) {
    std::string name = formatString(pFormat, pBase.c_str(), i);
    if (!module || !module->getValue(name))
      return name;
  }
}

std::string nameAfterColon(const onnc::ComputeOperator& pOp) {
  const std::string& name = pOp.getInstanceName();
  const size_t colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

onnc::Initializer* createValue(onnc::ComputeGraph& pGraph, const std::string& pName) {
  return pGraph.addOperator<onnc::Initializer>(onnc::StringAttr(pName));
}

onnc::Tensor* addTensorOfKind(onnc::ComputeGraph& pGraph, onnc::Value::Type pKind,
                              const std::string& pName) {
  auto* t = new onnc::Tensor(pName, pKind);
  if (!pGraph.addValue(t)) {
    delete t;
    onnc::fatalError("the tensor name " + pName + " is taken");
  }
  return t;
}

onnc::Tensor* addFloatConstant(onnc::ComputeGraph& pGraph, const std::string& pName,
                               const onnc::Tensor::Dimensions& pDims, const float* pValues) {
  onnc::Initializer* init = createValue(pGraph, pName);
  onnc::Tensor* t = addTensorOfKind(pGraph, onnc::Value::kFloat, pName);
  init->setTensor(*t);
  t->setDimensions(pDims);
  uint64_t count = 1;
  for (int64_t d : pDims)
    count *= static_cast<uint64_t>(d);
  if (t->data->resize(count * 4) != 0)
    onnc::fatalError("failed to hold the constant " + pName);
  t->data->size = count * 4;
  if (pValues && count)
    std::memcpy(t->data->bytes(), pValues, count * 4);
  return t;
}

void addInput(onnc::ComputeGraph& pGraph, onnc::ComputeOperator& pOp, onnc::Value& pValue,
              int32_t pKind) {
  pOp.addInput(pValue);
  if (pKind != 0 && pValue.getDefine()) {
    onnc::ComputeOperand* arc = pGraph.addOperand(pOp, pValue, pKind);
    arc->kind = pKind;
  }
}

void addOutput(onnc::ComputeOperator& pOp, onnc::Value& pValue) { pOp.addOutput(pValue); }

void copyQuantization(const onnc::Tensor& pFrom, onnc::Tensor& pTo) {
  pTo.qmethod = pFrom.qmethod;
  pTo.dtype = pFrom.dtype;
  pTo.min = pFrom.min;
  pTo.max = pFrom.max;
  pTo.scale = pFrom.scale;
  pTo.zeroPoint = pFrom.zeroPoint;
  pTo.qcoeff = pFrom.qcoeff;
  pTo.quantized = pFrom.quantized;
  pTo.layoutCountA = pFrom.layoutCountA;
  pTo.layoutCountB = pFrom.layoutCountB;
}

std::string dtypeNameOf(onnc::Value::Type pKind) {
  switch (pKind) {
  case onnc::Value::kInt8: return "int8";
  case onnc::Value::kUint8: return "uint8";
  case onnc::Value::kInt16: return "int16";
  case onnc::Value::kInt32: return "int32";
  case onnc::Value::kFloat16: return "float16";
  case onnc::Value::kFloat: return "float32";
  default: return "unknown";
  }
}

onnc::ComputeOperator* addDataConvert(onnc::ComputeGraph& pGraph, onnc::Tensor& pFrom,
                                      onnc::Tensor& pTo, int32_t pInputKind) {
  auto* convert = static_cast<onnc::cxDataConvert*>(pGraph.addCxDataConvert());
  convert->input_type = dtypeNameOf(pFrom.getKind());
  convert->output_type = dtypeNameOf(pTo.getKind());
  addInput(pGraph, *convert, pFrom, pInputKind);
  addOutput(*convert, pTo);
  return convert;
}

void eraseConstantIfUnused(onnc::ComputeGraph& pGraph, onnc::Tensor& pConstant) {
  if (!pConstant.getUses().empty())
    return;
  auto* init = static_cast<onnc::ComputeOperator*>(pConstant.getDefine());
  if (init && onnc::Initializer::isKind(init)) {
    init->removeAllOutputs();
    pGraph.erase(*init);
  }
  pGraph.erase(pConstant);
}

onnc::Tensor* addPieceOutput(onnc::ComputeGraph& pGraph, onnc::ComputeOperator& pPiece,
                             onnc::ComputeOperator& pConcat, const onnc::Tensor& pWhole,
                             const std::string& pName, int64_t pChannels) {
  onnc::Tensor* out = addTensorOfKind(pGraph, pWhole.getKind(), pName);
  onnc::Tensor::Dimensions dims = pWhole.getDimensions();
  dims[1] = pChannels;
  out->setDimensions(dims);
  copyQuantization(pWhole, *out);
  addOutput(pPiece, *out);
  addInput(pGraph, pConcat, *out, kArcInternal);
  return out;
}

void eraseReplaced(onnc::ComputeGraph& pGraph, onnc::ComputeOperator& pOp, onnc::Tensor& pW,
                   onnc::Tensor* pB) {
  pGraph.erase(pOp);
  eraseConstantIfUnused(pGraph, pW);
  if (pB)
    eraseConstantIfUnused(pGraph, *pB);
}

std::string freeName(const onnc::ComputeGraph& pGraph, const std::string& pName) {
  const onnc::Module* m = pGraph.getModule();
  return m && m->getValue(pName) ? firstFreeName(pGraph, "%s_%d", pName) : pName;
}

std::string branchConstantName(onnc::ComputeGraph& pGraph, const onnc::Tensor& pFrom, int pIndex) {
  return freeName(pGraph, formatString("%s_branch%d", pFrom.getName().c_str(), pIndex));
}

onnc::Tensor* sliceRows(onnc::ComputeGraph& pGraph, const onnc::Tensor& pFrom, int64_t pRow,
                        int64_t pRows, const std::string& pName) {
  onnc::Tensor::Dimensions dims = pFrom.getDimensions();
  int64_t perRow = 1;
  for (size_t i = 1; i < dims.size(); ++i)
    perRow *= dims[i];
  const int64_t allRows = dims.empty() ? 0 : dims[0];
  dims[0] = pRows;
  const float* src = floatData(pFrom);
  onnc::Tensor* t =
      addFloatConstant(pGraph, pName, dims, src ? src + pRow * perRow : nullptr);
  t->dtype = pFrom.dtype;
  t->quantized = pFrom.quantized;
  t->qmethod = pFrom.qmethod;
  t->qcoeff = pFrom.qcoeff;
  t->layoutCountA = pFrom.layoutCountA;
  t->layoutCountB = pFrom.layoutCountB;
  auto part = [&](const auto& pList) {
    typename std::decay<decltype(pList)>::type out;
    for (int64_t i = pRow; i < pRow + pRows && i < static_cast<int64_t>(pList.size()); ++i)
      out.push_back(pList[i]);
    return out;
  };
  if (pFrom.qmethod == "layer") {
    t->zeroPoint = pFrom.zeroPoint;
    t->scale = pFrom.scale;
    t->min = pFrom.min;
    t->max = pFrom.max;
  } else if (pFrom.qmethod == "channel") {
    t->scale = part(pFrom.scale);
    if (pFrom.qcoeff == 2 && allRows < static_cast<int64_t>(pFrom.scale.size()))
      t->scale.push_back(pFrom.scale[allRows]);
    t->zeroPoint = part(pFrom.zeroPoint);
    t->min = part(pFrom.min);
    t->max = part(pFrom.max);
  }
  return t;
}

bool rewriteOperators(onnc::ComputeGraph& pGraph,
                      const std::function<onnc::ComputeOperator*(onnc::ComputeOperator&)>& pRewrite) {
  bool changed = false;
  for (onnc::ComputeOperator* op = pGraph.head(); op;) {
    onnc::ComputeOperator* next = op->getNextNode();
    if (onnc::ComputeOperator* appended = pRewrite(*op)) {
      changed = true;
      if (!next)
        next = appended;
    }
    op = next;
  }
  if (changed)
    pGraph.topologicalSort();
  return changed;
}

const float* floatData(const onnc::Tensor& pTensor) {
  const auto& data = pTensor.getData();
  return data && data->bytes() ? reinterpret_cast<const float*>(data->bytes()) : nullptr;
}

std::vector<int32_t> dims32(const onnc::Tensor& pTensor) {
  return std::vector<int32_t>(pTensor.getDimensions().begin(), pTensor.getDimensions().end());
}

} // namespace npu
} // namespace qelv
