//===- MiniModelReader.cpp - A mini model back into the model objects -----===//
//
// A mini model holds no model table: its data carries a 64-byte payload
// header, the description (base64 of a compact JSON document), the task
// records, the register command words and the packed constant tensors. The
// reader checks that the header's blocks fill the data, decodes the
// description and rebuilds from it what it lists: the model facts, the
// tensors (names, categories, element types, layouts, shapes, offsets and
// first quantisation parameters), the operators with their execution
// targets and tensor indexes, and the model's inputs and outputs. The
// description lists the entries of all sub-graphs one after the other, so
// they come back as one sub-graph.
//
//===----------------------------------------------------------------------===//
#include "CompactJson.h"
#include "ModelBuild.h"
#include "ModelLoad.h"

#include <onnc/Support/Base64.h>
#include <qelv/Logging.h>
#include <qelv/QELVModel.h>
#include <qelv/QELVOperator.h>
#include <qelv/common/CodeNames.h>

#include <stdexcept>
#include <string>

namespace qelv {

// The names are here, beside their reader, rather than with the mini model
// pass: a library that only reads models (the emulated device) links this
// file without the pass and the compiler's graph layers it needs.
const char* targetText(int pCode) {
  static const char* const s_Names[] = {"CPU", "GPU", "NPU", "QXV", "DSP"};
  return pCode >= 0 && pCode < 5 ? s_Names[pCode] : "";
}

const char* categoryText(int pCode) {
  static const char* const s_Names[] = {"UNDEFINED", "INPUT", "OUTPUT", "INTERNAL", "WEIGHT",
                                        "COEFF",     "LUT",   "REGCFG", "REGCMD"};
  return pCode >= 0 && pCode < 9 ? s_Names[pCode] : "";
}

namespace {

const size_t kPayloadHeaderSize = 64;
const size_t kTaskRecordSize = 40;
/// The execution target of an operator whose target has no text: none of
/// the named ones (the NPU least of all).
const uint8_t kUnnamedTarget = 0xFF;

uint32_t le32(const uint8_t* pBytes) {
  return static_cast<uint32_t>(pBytes[0]) | static_cast<uint32_t>(pBytes[1]) << 8 |
         static_cast<uint32_t>(pBytes[2]) << 16 | static_cast<uint32_t>(pBytes[3]) << 24;
}

/// A description that does not hold what the writer puts there.
struct Damaged : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const cjson::Value& member(const cjson::Value& pObject, const char* pKey) {
  const cjson::Value* v = pObject.find(pKey);
  if (!v)
    throw Damaged(std::string("an entry has no \"") + pKey + "\"");
  return *v;
}

std::string textOf(const cjson::Value& pObject, const char* pKey) {
  const cjson::Value& v = member(pObject, pKey);
  if (!v.isString())
    throw Damaged(std::string("\"") + pKey + "\" is not a text");
  return v.asString();
}

int32_t intOf(const cjson::Value& pObject, const char* pKey) {
  const cjson::Value& v = member(pObject, pKey);
  if (!v.isInt())
    throw Damaged(std::string("\"") + pKey + "\" is not an integer");
  return v.asInt();
}

/// The elements of an array member; the writer gives an array that received
/// no element as null.
const std::vector<cjson::Value>& listOf(const cjson::Value& pObject, const char* pKey) {
  static const std::vector<cjson::Value> s_None;
  const cjson::Value& v = member(pObject, pKey);
  if (v.kind() == cjson::Value::kNull)
    return s_None;
  if (!v.isArray())
    throw Damaged(std::string("\"") + pKey + "\" is not a list");
  return v.items();
}

std::vector<int32_t> intsOf(const cjson::Value& pObject, const char* pKey) {
  std::vector<int32_t> out;
  for (const cjson::Value& v : listOf(pObject, pKey)) {
    if (!v.isInt())
      throw Damaged(std::string("\"") + pKey + "\" holds a value that is no integer");
    out.push_back(v.asInt());
  }
  return out;
}

/// The code whose text pNames gives pText; pUnnamed for the empty text,
/// which the writer gives every code without a name; Damaged for another
/// text of no code.
uint8_t codeOf(const char* (*pNames)(int), const std::string& pText, const char* pWhat,
               uint8_t pUnnamed = 0) {
  if (pText.empty())
    return pUnnamed;
  for (int code = 0; code < 256; ++code)
    if (*pNames(code) && pText == pNames(code))
      return static_cast<uint8_t>(code);
  throw Damaged(std::string("\"") + pText + "\" is no " + pWhat);
}

std::shared_ptr<QELVTensor> tensorOf(const cjson::Value& pRecord) {
  auto t = std::make_shared<QELVTensor>();
  t->name = textOf(pRecord, "name");
  t->elemType = codeOf(dtypeName, textOf(pRecord, "dtype"), "element type");
  t->layout = codeOf(layoutName, textOf(pRecord, "layout"), "layout");
  t->category = codeOf(categoryText, textOf(pRecord, "category"), "tensor category");
  t->dims = intsOf(pRecord, "shape");
  t->preLayoutDims = intsOf(pRecord, "orig_shape");
  for (const auto* dims : {&t->dims, &t->preLayoutDims})
    for (int32_t d : *dims)
      if (d < 0)
        throw Damaged("the tensor " + t->name + " has a negative dimension");
  t->offset = static_cast<uint32_t>(intOf(pRecord, "offset"));
  const cjson::Value& quant = member(pRecord, "quantinfo");
  const cjson::Value* scale = quant.find("scale");
  if (!scale || (scale->kind() != cjson::Value::kReal && !scale->isInt()))
    throw Damaged("the tensor " + t->name + " has no quantisation scale");
  t->scales = {static_cast<float>(scale->asNumber())};
  t->zeroPoints = {intOf(quant, "zp")};
  return t;
}

/// The tensor index of the model input or output named pName.
int32_t indexOf(const QELVSubGraph& pGraph, const std::string& pName) {
  for (size_t i = 0; i < pGraph.tensors.size(); ++i)
    if (pGraph.tensors[i]->name == pName)
      return static_cast<int32_t>(i);
  throw Damaged("the model input or output " + pName + " names no tensor");
}

void checkCount(const cjson::Value& pRoot, const char* pKey, size_t pCount) {
  if (static_cast<size_t>(intOf(pRoot, pKey)) != pCount)
    throw Damaged(std::string("\"") + pKey + "\" does not count its entries");
}

void readDescription(QELVModel& pModel, const cjson::Value& pRoot) {
  if (!pRoot.isObject())
    throw Damaged("it is not a JSON object");
  pModel.target = textOf(pRoot, "target");
  pModel.description = textOf(pRoot, "description");
  pModel.toolkitVersion = textOf(pRoot, "toolkit_version");
  pModel.targetPlatform = textOf(pRoot, "target_platform");
  pModel.frameworkName = textOf(pRoot, "framework_name");
  pModel.frameworkLayout =
      static_cast<int8_t>(codeOf(layoutName, textOf(pRoot, "framework_layout"), "layout"));
  pModel.customString = textOf(pRoot, "custom_string");

  auto graph = std::make_shared<QELVSubGraph>();
  const auto& tensors = listOf(pRoot, "subgraph_tensors");
  checkCount(pRoot, "subgraph_tensor_num", tensors.size());
  for (const cjson::Value& record : tensors)
    graph->tensors.push_back(tensorOf(record));

  const auto& operators = listOf(pRoot, "operators");
  checkCount(pRoot, "operator_num", operators.size());
  const int32_t count = static_cast<int32_t>(graph->tensors.size());
  for (const cjson::Value& entry : operators) {
    auto op = std::make_shared<QELVOperator>();
    op->id = static_cast<int32_t>(graph->operators.size());
    op->type = textOf(entry, "type");
    op->name = textOf(entry, "name");
    op->executionTarget = codeOf(targetText, textOf(entry, "target"), "execution target", kUnnamedTarget);
    op->inputs = intsOf(entry, "inputs");
    op->outputs = intsOf(entry, "outputs");
    for (const auto* list : {&op->inputs, &op->outputs})
      for (int32_t index : *list)
        if (index < -1 || index >= count)
          throw Damaged("the operator " + op->name + " names the tensor " + std::to_string(index) +
                        " of " + std::to_string(count));
    op->flag0 = 1;
    op->flag1 = 1;
    graph->operators.push_back(op);
  }

  const auto& inputs = listOf(pRoot, "inputs");
  checkCount(pRoot, "input_num", inputs.size());
  for (const cjson::Value& record : inputs)
    graph->inputs.push_back(indexOf(*graph, textOf(record, "name")));
  // Three records per model output: native, unpacked and cast.
  const auto& outputs = listOf(pRoot, "outputs");
  checkCount(pRoot, "output_num", outputs.size());
  if (outputs.size() % 3 != 0)
    throw Damaged("\"outputs\" are not three records each");
  for (size_t k = 0; k < outputs.size(); k += 3)
    graph->outputs.push_back(indexOf(*graph, textOf(outputs[k], "name")));
  pModel.subGraphs.push_back(graph);
}

} // namespace

bool buildFromMiniData(QELVModel& pModel, const uint8_t* pData, size_t pSize, bool pBlocks) {
  if (pSize < kPayloadHeaderSize) {
    QELV_LOG_E("the mini model is damaged: its header needs %zu bytes, its data holds %zu",
               kPayloadHeaderSize, pSize);
    return false;
  }
  const uint64_t D = le32(pData), A = le32(pData + 4), tasks = le32(pData + 8);
  const uint64_t B = le32(pData + 12), W = le32(pData + 20);
  const uint64_t blocks = kPayloadHeaderSize + D + A + B + W;
  if (kPayloadHeaderSize + D > pSize ||
      (pBlocks && (blocks != pSize || tasks * kTaskRecordSize > A))) {
    QELV_LOG_E("the mini model is damaged: its header gives %llu bytes of blocks and %llu tasks, "
               "its data holds %zu bytes",
               static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(tasks),
               pSize);
    return false;
  }
  std::string text;
  if (!onnc::base64Decode(std::string(reinterpret_cast<const char*>(pData) + kPayloadHeaderSize,
                                      static_cast<size_t>(D)),
                          text) ||
      text.find('\0') != std::string::npos) {
    QELV_LOG_E("the mini model is damaged: its description is not base64 text");
    return false;
  }
  QELVModel read;
  read.checkPlatform = pModel.checkPlatform;
  try {
    readDescription(read, cjson::parse(text.c_str()));
  } catch (const std::exception& e) {
    QELV_LOG_E("the mini model's description is %s: %s",
               dynamic_cast<const Damaged*>(&e) ? "damaged" : "not JSON", e.what());
    return false;
  }
  if (!acceptLoadedTarget(read))
    return false;
  pModel.target = read.target;
  pModel.generation = read.generation;
  pModel.description = read.description;
  pModel.toolkitVersion = read.toolkitVersion;
  pModel.targetPlatform = read.targetPlatform;
  pModel.frameworkName = read.frameworkName;
  pModel.frameworkLayout = read.frameworkLayout;
  pModel.customString = read.customString;
  pModel.subGraphs.insert(pModel.subGraphs.end(), read.subGraphs.begin(), read.subGraphs.end());
  return true;
}

} // namespace qelv
