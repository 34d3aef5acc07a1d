//===- BuildQuantizations.cpp - Quantisation parameters from annotations --===//
#include <onnc/Transforms/BuildQuantizations.h>

#include "ONNXGraphUtils.h"

#include <onnc/IR/Compute/Initializer.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Module.h>
#include <onnc/Support/FatalError.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace onnc {

bool isCxDataConvert(const ComputeOperator* pOp) { return cxDataConvert::isKind(pOp); }

bool isConvEngineOperator(const ComputeOperator* pOp) {
  if (!pOp)
    return false;
  if (MatMul::isKind(pOp) || Gemm::isKind(pOp) || Conv::isKind(pOp) ||
      ConvTranspose::isKind(pOp) || Resize::isKind(pOp))
    return true;
  // The fused convolutions of the emitters are known by their type names.
  const StringRef type = pOp->getTypeName();
  return type == "ConvActivation" || type == "ConvTransposeActivation";
}

/// The channels of constant pWeight's per-channel parameters as its reader
/// pReader takes them: the output's axis 1 of a convolution; a MatMul's
/// constant operand of two dims by its own rows (the first operand) or
/// columns (the second), of four dims by its axis 1, as the quantiser
/// quantises it and the MatMul kernels dequantise it (a batched product's
/// output axis 1 is its batch); -1 where the reader takes no such form.
int64_t weightChannels(const ComputeOperator& pReader, const Tensor& pWeight, const Tensor& pOut) {
  if (!MatMul::isKind(&pReader))
    return pOut.dimension(1);
  const unsigned rank = pWeight.getNumOfDimensions();
  if (rank == 4)
    return pWeight.dimension(1);
  if (rank != 2)
    return -1;
  if (pReader.getNumOfInputs() > 0 && pReader.getInput(0) == &pWeight)
    return pWeight.dimension(0);
  return pWeight.dimension(1);
}

bool isConnectedToDataConvert(const Tensor& pTensor) {
  if (isCxDataConvert(static_cast<const ComputeOperator*>(pTensor.getDefine())))
    return true;
  for (const Use& use : pTensor.getUses())
    if (isCxDataConvert(use.getUser()))
      return true;
  return false;
}

namespace {

void convertTo(Tensor& pTensor, Value::Type pKind) {
  if (pTensor.kind() == pKind)
    return;
  pTensor.setKind(pKind);
  pTensor.data = std::make_shared<qelv::QELVTensor>();
}

} // namespace

void convertToInt8(Tensor& pTensor, const std::string&, const Tensor*, const Tensor*) {
  convertTo(pTensor, Value::kInt8);
}
void convertToInt16(Tensor& pTensor, const std::string&, const Tensor*, const Tensor*) {
  convertTo(pTensor, Value::kInt16);
}
void convertToInt32(Tensor& pTensor, const std::string&, const Tensor*, const Tensor*) {
  convertTo(pTensor, Value::kInt32);
}
void convertToFloat16(Tensor& pTensor, const std::string&, const Tensor*, const Tensor*) {
  convertTo(pTensor, Value::kFloat16);
}
void convertToFloat32(Tensor& pTensor, const std::string&, const Tensor*, const Tensor*) {
  convertTo(pTensor, Value::kFloat);
}

namespace {

/// Logs at E and ends the compilation.
[[noreturn]] void refuse(const std::string& pMessage) {
  QELV_LOG_E("%s", pMessage.c_str());
  throw FatalError(pMessage, 1, FatalError::Printed);
}

std::string paramOf(const QuantizationRecord& pRecord, const char* pKey) {
  auto it = pRecord.params.find(pKey);
  return it == pRecord.params.end() ? std::string() : it->second;
}

/// The decimal conversion of the standard library's stoi: leading blanks and
/// a sign, digits up to the first other character.
int32_t readCoefficient(const std::string& pText, const std::string& pTensor) {
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(pText.c_str(), &end, 10);
  if (end == pText.c_str())
    refuse("Invalid quantization coefficient '" + pText + "' of tensor " + pTensor +
           ": not a number");
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
    refuse("Invalid quantization coefficient '" + pText + "' of tensor " + pTensor +
           ": out of the 32-bit range");
  return static_cast<int32_t>(v);
}

Tensor* parameterTensor(ComputeGraph& pCG, const std::string& pName) {
  if (pName.empty())
    return nullptr;
  return dynamic_cast<Tensor*>(pCG.getModule()->getValue(pName));
}

/// The buffer's bytes as consecutive 4-byte values of T.
template <typename T>
std::vector<T> readValues(const Tensor& pTensor) {
  std::vector<T> out;
  const qelv::QELVTensor* buf = pTensor.data.get();
  if (!buf || !buf->bytes())
    return out;
  out.resize(buf->size / sizeof(T));
  if (!out.empty())
    std::memcpy(out.data(), buf->bytes(), out.size() * sizeof(T));
  return out;
}

uint64_t countOf(const Tensor* pTensor) { return pTensor ? getElementCount(*pTensor) : 0; }

/// A parameter that no operator reads has no compute tensor (an initializer
/// outside the graph inputs gets an Initializer only when it is read); its
/// values are then taken from the ONNX graph's initializer of that name.
template <typename T>
bool readInitializer(const ::onnx::Graph& pGraph, const std::string& pName, std::vector<T>& pOut) {
  if (pName.empty())
    return false;
  auto it = pGraph.getInitializer(pName);
  if (it == pGraph.initializers().end())
    return false;
  if (it->is_raw_data()) {
    pOut.resize(it->raw().size() / sizeof(T));
    if (!pOut.empty())
      std::memcpy(pOut.data(), it->raw().data(), pOut.size() * sizeof(T));
  } else if (std::is_same<T, float>::value) {
    pOut.assign(it->floats().begin(), it->floats().end());
  } else {
    pOut.assign(it->int32s().begin(), it->int32s().end());
  }
  return true;
}

/// Copies the parameter's values into pField; a parameter found nowhere
/// leaves the field as it was. Returns the parameter's element count.
template <typename T>
uint64_t copyParameter(ComputeGraph& pCG, const ::onnx::Graph& pGraph, const std::string& pName,
                       std::vector<T>& pField) {
  if (const Tensor* t = parameterTensor(pCG, pName)) {
    pField = readValues<T>(*t);
    return countOf(t);
  }
  std::vector<T> values;
  if (!readInitializer(pGraph, pName, values))
    return 0;
  pField = values;
  return values.size();
}

const char* elementTypeName(int32_t pType) {
  switch (pType) {
  case 1: return "float";
  case 2: return "uint8";
  case 3: return "int8";
  case 4: return "uint16";
  case 5: return "int16";
  case 6: return "int32";
  case 7: return "int64";
  case 9: return "bool";
  case 10: return "float16";
  case 11: return "double";
  default: return "of another type";
  }
}

/// "'x' int32, 'y' bool" of the graph's values that are not constants.
template <typename Values>
std::string describeValues(const Values& pValues, ::onnx::Graph& pGraph) {
  std::string text;
  for (const ::onnx::Value* v : pValues) {
    if (pGraph.is_constant_initializer(v))
      continue;
    text += (text.empty() ? "'" : ", '") + v->uniqueName() + "' " + elementTypeName(v->elemType());
  }
  return text.empty() ? "none" : text;
}

} // namespace

Pass::ReturnType BuildQuantizations::runOnGraph(::onnx::Graph& pGraph, ComputeGraph& pCG) {
  Module& module = *pCG.getModule();
  const int request = module.setting();
  const bool integerRequest = request == Value::kInt8 || request == Value::kInt16;
  const Module::QuantizationMap& annotations = module.getQuantizationInfo();
  if (annotations.empty()) {
    if (integerRequest) {
      QELV_LOG_E("No tensor of the model carries quantisation parameters (the quantiser gives them "
                 "to float tensors; the model's inputs: %s; its outputs: %s)",
                 describeValues(pGraph.inputs(), pGraph).c_str(),
                 describeValues(pGraph.outputs(), pGraph).c_str());
      refuse("Can not find quantize information!, try to change request type to float16");
    }
    return kModuleNoChanged;
  }

  for (const auto& entry : annotations) {
    const QuantizationRecord& record = entry.second;
    Tensor* tensor = dynamic_cast<Tensor*>(module.getValue(entry.first));
    if (!tensor)
      continue;
    const std::string dtype = record.params.count("dtype") ? paramOf(record, "dtype")
                                                           : paramOf(record, "qtype");
    const int32_t coeff =
        record.params.count("qcoeff") ? readCoefficient(paramOf(record, "qcoeff"), entry.first) : 0;
    const std::string method = paramOf(record, "qmethod");
    Tensor* scaleT = parameterTensor(pCG, paramOf(record, "scale"));
    Tensor* zpT = parameterTensor(pCG, paramOf(record, "zero_point"));

    tensor->qmethod = method;
    tensor->dtype = dtype;
    tensor->qcoeff = coeff;

    const bool knownType = dtype == "int8" || dtype == "int16" || dtype == "int32" ||
                           dtype == "float16" || dtype == "float32";
    const bool nearConvert = isConnectedToDataConvert(*tensor);
    if (nearConvert && !knownType)
      QELV_LOG_W("Meet unknown type, dtype: %s, tensor: %s", dtype.c_str(),
                 qelv::quoted(tensor->getName()).c_str());

    copyParameter(pCG, pGraph, paramOf(record, "min"), tensor->min);
    copyParameter(pCG, pGraph, paramOf(record, "max"), tensor->max);
    const uint64_t scales = copyParameter(pCG, pGraph, paramOf(record, "scale"), tensor->scale);
    const uint64_t zeroPoints =
        copyParameter(pCG, pGraph, paramOf(record, "zero_point"), tensor->zeroPoint);
    // A scale that is no finite number quantises nothing; the model files
    // could not even write it (their JSON has no NaN or infinity).
    for (size_t i = 0; i < tensor->scale.size(); ++i)
      if (!std::isfinite(tensor->scale[i]))
        refuse("quantization scale must be a finite number, tensor_name=" + tensor->getName() +
               ", scale[" + std::to_string(i) + "]=" + std::to_string(tensor->scale[i]));

    const auto* definer = static_cast<const ComputeOperator*>(tensor->getDefine());
    if (Initializer::isKind(definer)) {
      if (method != "channel" || tensor->getUses().empty())
        continue;
      ComputeOperator* reader = tensor->getUses().front().getUser();
      if (!isConvEngineOperator(reader) || reader->getNumOfOutputs() == 0)
        continue;
      const Tensor* out = reader->getOutputTensor(0);
      if (!out || out->getNumOfDimensions() < 2)
        continue;
      const int64_t channels = weightChannels(*reader, *tensor, *out);
      if (channels < 0)
        continue;
      if (!(scales == static_cast<uint64_t>(channels) ||
            (coeff == 2 && scales == static_cast<uint64_t>(channels) + 1)))
        refuse("quantization scale must be equal to channels when use per-channel, tensor_name=" +
               tensor->getName() + ", scale_elems=" + std::to_string(scales) +
               ", channels=" + std::to_string(channels));
      if (zeroPoints != static_cast<uint64_t>(channels))
        refuse("quantization zeroPoint must be equal to channels when use per-channel, "
               "tensor_name=" +
               tensor->getName() + ", zp_elems=" + std::to_string(zeroPoints) +
               " channels=" + std::to_string(channels));
      continue;
    }

    if (!integerRequest && !nearConvert)
      continue;
    tensor->quantized = true;
    if (tensor->getUses().empty())
      continue;
    if (dtype == "int8") {
      convertToInt8(*tensor, method, scaleT, zpT);
    } else if (dtype == "int16") {
      convertToInt16(*tensor, method, scaleT, zpT);
    } else if (dtype == "int32") {
      convertToInt32(*tensor, method, scaleT, zpT);
    } else {
      QELV_LOG_I("Meet hybrid type, dtype: %s, tensor: %s", dtype.c_str(),
                 qelv::quoted(tensor->getName()).c_str());
      if (dtype == "float16")
        convertToFloat16(*tensor, method, scaleT, zpT);
      else if (dtype == "float32")
        convertToFloat32(*tensor, method, scaleT, zpT);
      tensor->quantized = false;
    }
  }
  return kModuleChanged;
}

ModulePass* createBuildQuantizationsPass() { return new BuildQuantizations(); }

void registerBuildQuantizationsPass(PassRegistry& pRegistry) {
  registerPlainPass<BuildQuantizations>(pRegistry, "BuildQuantizations");
}

} // namespace onnc
