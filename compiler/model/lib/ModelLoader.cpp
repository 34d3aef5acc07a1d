//===- ModelLoader.cpp - A model file back into the model objects ---------===//
//
// Reads the model table (verified first) into the QELVModel members, one
// QELVSubGraph per sub-graph table with its tensors, operators, register
// tasks, index lists and normalisation records; the tensors' constant data
// is placed by ConstantPlacement.cpp. Every index and size taken from the
// table is checked before it is used. A mini model (container version above
// 4096) is read from its description by MiniModelReader.cpp.
//
//===----------------------------------------------------------------------===//
#include "ModelLoad.h"
#include "ModelSchema.h"

#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVDevice.h>
#include <qelv/QELVModel.h>
#include <qelv/QELVTargetType.h>
#include <qelv/regtask/QELVRegisterTask.h>
#include <qelv/common/CodeNames.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace qelv {

namespace {

std::string text(const flatbuffers::String* pString) {
  return pString ? pString->str() : std::string();
}

template <typename T> std::vector<T> list(const flatbuffers::Vector<T>* pVector) {
  return pVector ? std::vector<T>(pVector->begin(), pVector->end()) : std::vector<T>();
}

std::string hexKey(uint32_t pRegister) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%x", pRegister & 0xFFFFu);
  return buf;
}

/// Member numbers of files written by older compilers, by compiler version.
uint8_t retypedParams(uint32_t pCompilerVersion, const std::string& pToolkit, uint8_t pType) {
  if (pCompilerVersion == 10202 && pToolkit.find("1.2.2b0") != std::string::npos &&
      pType >= 57 && pType <= 64)
    return pType == 57 ? 64 : static_cast<uint8_t>(pType - 1);
  if (pCompilerVersion == 10200 && pType >= 55 && pType <= 59)
    return static_cast<uint8_t>(pType + 2);
  return pType;
}

} // namespace

int32_t loadSubGraphTensors(QELVModel& pModel, const fb::Model& pRoot,
                            const fb::ModelSubgraph& pTable, QELVSubGraph& pGraph,
                            bool pExternalWeights) {
  const auto* tables = pTable.Tensors();
  if (!tables)
    return -1;
  const auto* buffers = pRoot.Buffers();
  pGraph.tensors.clear();
  pGraph.tensors.reserve(tables->size());
  std::vector<PlacedData> placed;
  int64_t total = 0;
  for (const fb::ModelTensor* t : *tables) {
    auto tensor = std::make_shared<QELVTensor>();
    tensor->elemType = static_cast<uint8_t>(t->DataType());
    tensor->layout = static_cast<uint8_t>(t->Layout());
    tensor->category = static_cast<uint8_t>(t->Category());
    tensor->dims = list(t->Dims());
    tensor->preLayoutDims = list(t->OriginalDims());
    tensor->name = text(t->Name());
    for (const auto* dims : {&tensor->dims, &tensor->preLayoutDims}) {
      for (auto d : *dims) {
        if (d < 0) {
          QELV_LOG_E("the tensor %s has the negative dimension %lld: the model is damaged",
                     qelv::quoted(tensor->name).c_str(), static_cast<long long>(d));
          return -1;
        }
      }
    }
    tensor->attr2 = text(t->QuantMethod());
    tensor->attr3 = text(t->QuantType());
    tensor->floatList1 = list(t->MinValues());
    tensor->floatList2 = list(t->MaxValues());
    tensor->scales = list(t->Scales());
    tensor->zeroPoints = list(t->ZeroPoints());
    tensor->npuByteSize = t->Size();
    tensor->placementOffset = t->Offset();
    tensor->compressed = t->AuxValue();
    tensor->blockDataSizes = list(t->AuxShape0());
    tensor->blockOffsets = list(t->AuxShape1());
    tensor->blockHeaderSizes = list(t->AuxShape2());
    tensor->planeAlign = t->AuxFactor0();
    tensor->widthAlign = t->ChannelAlign();
    const int32_t surfaces = t->AuxFactor2();
    tensor->modelFileMode = surfaces == 1 || surfaces == 2 || surfaces == 4 ? surfaces : 1;
    if (t->Buffer() != 0) {
      const fb::ModelBuffer* buffer =
          buffers && t->Buffer() < buffers->size() ? buffers->Get(t->Buffer()) : nullptr;
      if (!buffer || !buffer->Data()) {
        QELV_LOG_E("the tensor %s names the buffer %u, which the model does not hold",
                   qelv::quoted(tensor->name).c_str(), t->Buffer());
        return -1;
      }
      tensor->placementOffset = static_cast<int32_t>(total);
      total += (static_cast<int64_t>(buffer->Data()->size()) + 63) & ~int64_t(63);
      if (total > std::numeric_limits<int32_t>::max()) {
        QELV_LOG_E("the constant data of the model is too large");
        return -1;
      }
      placed.push_back({tensor, buffer->Data()->data(), buffer->Data()->size()});
    }
    pGraph.tensors.push_back(tensor);
  }
  if (total <= 0)
    return 0;
  return placeConstantData(pModel, placed, static_cast<int32_t>(total), pExternalWeights);
}

void loadOperatorParams(const QELVModel& pModel, const fb::ModelOperator& pTable,
                        QELVOperator& pOp) {
  pOp.setParams(0, nullptr);
  uint8_t type = static_cast<uint8_t>(pTable.Params_type());
  if (pTable.Params())
    pOp.setParams(type, unpackOperatorParams(pTable.Params(), type));
  if (pTable.ParamBlob())
    pOp.paramBytes.assign(pTable.ParamBlob()->begin(), pTable.ParamBlob()->end());
  if (pModel.generation == TargetGeneration::V2 && pTable.Params()) {
    const uint8_t fixed = retypedParams(pModel.compilerVersion, pModel.toolkitVersion, type);
    if (fixed != type)
      pOp.setParams(fixed, unpackOperatorParams(pTable.Params(), fixed));
  }
}

void loadSubGraphOperators(const QELVModel& pModel, const fb::ModelSubgraph& pTable,
                           QELVSubGraph& pGraph) {
  const auto* ops = pTable.Operators();
  const auto* tensors = pTable.Tensors();
  if (!ops || !tensors)
    return;
  pGraph.operators.clear();
  pGraph.operators.reserve(ops->size());
  for (const fb::ModelOperator* t : *ops) {
    auto op = std::make_shared<QELVOperator>();
    op->id = t->Id();
    op->executionTarget = static_cast<uint8_t>(t->ExecTarget());
    op->inputs = list(t->Inputs());
    op->outputs = list(t->Outputs());
    int dual[2] = {0, 0}, triple[3] = {0, 0, 0};
    if (t->Tasks()) {
      for (const fb::OperatorTask* k : *t->Tasks()) {
        std::shared_ptr<QELVRegisterTask> task = createRegisterTask(pModel.generation, false);
        task->auxWord0 = static_cast<uint32_t>(k->CommandTensor());
        task->auxWord1 = static_cast<uint32_t>(k->LutTensor());
        task->opEnableMask = static_cast<uint32_t>(k->Word2());
        task->blockEnableMirror = k->BlockEnableMirror();
        task->emitMask = k->OpEnableMask();
        task->surfaceIndex = k->PartIndex();
        task->surfaceMask = static_cast<int32_t>(k->Control1());
        task->core = k->CoreConsumption();
        task->reserved = k->Control3();
        if (k->Patches()) {
          for (const fb::AddressPatch* p : *k->Patches()) {
            if (p->TensorIndex() < 0 || static_cast<uint32_t>(p->TensorIndex()) >= tensors->size())
              continue;
            PatchRecord& record = task->patches[hexKey(p->Register())];
            record.tensorName = text(tensors->Get(p->TensorIndex())->Name());
            record.reg = static_cast<int32_t>(p->Register());
            record.tensorIndex = p->TensorIndex();
            record.value = p->Offset();
            record.a = p->Extra1();
            record.b = p->Extra2();
            record.c = p->Extra3();
          }
        }
        if (k->CoreConsumption() == 2 && k->PartIndex() >= 0 && k->PartIndex() < 2)
          ++dual[k->PartIndex()];
        if (k->CoreConsumption() == 3 && k->PartIndex() >= 0 && k->PartIndex() < 3)
          ++triple[k->PartIndex()];
        op->regTasks.push_back(task);
      }
    }
    op->type = text(t->Type());
    op->name = text(t->Name());
    loadOperatorParams(pModel, *t, *op);
    if (op->regTasks.empty()) {
      op->flag0 = 1;
      op->flag1 = 1;
    } else {
      op->flag0 = dual[0] == 0 || dual[0] != dual[1];
      op->flag1 = triple[0] == 0 || triple[0] != triple[1] || triple[0] != triple[2];
    }
    op->flag2 = op->reserved > 0;
    pGraph.operators.push_back(op);
  }
}

void loadSubGraphNormalize(const fb::ModelSubgraph& pTable, QELVSubGraph& pGraph) {
  const auto* norms = pTable.Normalizations();
  if (!norms)
    return;
  pGraph.normalizes.clear();
  pGraph.normalizes.reserve(norms->size());
  for (const fb::ModelNormalize* n : *norms) {
    auto norm = std::make_shared<QELVNormalize>();
    if (n->Means() && n->Means()->size())
      norm->means = list(n->Means());
    if (n->Stds() && n->Stds()->size())
      norm->stds = list(n->Stds());
    if (n->ChannelOrders() && n->ChannelOrders()->size())
      norm->orders = list(n->ChannelOrders());
    pGraph.normalizes.push_back(norm);
  }
}

bool acceptLoadedTarget(QELVModel& pModel) {
  pModel.generation = parseTargetGeneration(pModel.target);
  if (pModel.generation == TargetGeneration::Unknown) {
    // The register tasks of an operator exist only for a known generation.
    QELV_LOG_E("the model's target \"%s\" names no CORVU generation", pModel.target.c_str());
    return false;
  }
  QELV_LOG_I("QELV Model Information: version: %d, toolkit version: %s, target: %s, target "
             "platform: %s, framework name: %s, framework layout: %s",
             1, pModel.toolkitVersion.c_str(), pModel.target.c_str(), pModel.targetPlatform.c_str(),
             qelv::quoted(pModel.frameworkName).c_str(), layoutName(pModel.frameworkLayout));

  std::unique_ptr<QELVDevice>& device = QELVDevice::getInstance();
  const uint32_t hardware = device ? static_cast<uint32_t>(device->hardwareVersion()) : 0;
  if (pModel.checkPlatform && !hardwareMatches(pModel.target, hardware)) {
    std::string platform = pModel.targetPlatform;
    std::transform(platform.begin(), platform.end(), platform.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    QELV_LOG_E("This qelv model is for %s, but current platform is %s", platform.c_str(),
               getTargetPlatformName(hardware).c_str());
    return false;
  }
  const uint32_t v = pModel.compilerVersion;
  if (v / 100 * 100 > kCompilerVersionNumber)
    QELV_LOG_W("QELV Model version: %d.%d.%d not match with qelv runtime version: %d.%d.%d",
               v / 10000, v % 10000 / 100, v % 100, 1, 4, 0);
  return true;
}

bool QELVModel::buildFromBuffer(const uint8_t* pData, size_t pSize, bool pExternalWeights) {
  std::string error;
  if (!checkModelVersion(pData, pSize, error)) {
    QELV_LOG_E("%s", error.c_str());
    return false;
  }
  const fb::Model& root = *fb::GetModel(pData);
  if (!root.Subgraphs() || root.Subgraphs()->size() == 0) {
    QELV_LOG_E("Number of subgraphs in qelv should be greater than 0.");
    return false;
  }
  target = text(root.Target());
  description = text(root.Description());
  toolkitVersion = text(root.ToolkitVersion());
  compilerVersion = root.CompilerVersion();
  targetPlatform = text(root.TargetPlatform());
  frameworkName = text(root.FrameworkName());
  frameworkLayout = root.FrameworkLayout();
  customString = text(root.CustomString());
  if (root.BatchSize() && root.BatchSize()->size()) {
    try {
      batchSize = std::stoi(root.BatchSize()->str());
    } catch (const std::exception&) {
      QELV_LOG_E("the model's batch size \"%s\" is not a number", root.BatchSize()->c_str());
      return false;
    }
  }
  if (!acceptLoadedTarget(*this))
    return false;
  inputInfo = root.DefaultInputInfo() ? root.DefaultInputInfo()->str() : "unknown";
  outputInfo = root.DefaultOutputInfo() ? root.DefaultOutputInfo()->str() : "unknown";

  for (const fb::ModelSubgraph* table : *root.Subgraphs()) {
    auto graph = std::make_shared<QELVSubGraph>();
    if (loadSubGraphTensors(*this, root, *table, *graph, pExternalWeights) != 0)
      return false;
    loadSubGraphOperators(*this, *table, *graph);
    if (table->Inputs())
      graph->inputs = list(table->Inputs());
    if (table->Outputs())
      graph->outputs = list(table->Outputs());
    loadSubGraphNormalize(*table, *graph);
    subGraphs.push_back(graph);
  }
  return true;
}

bool QELVModel::buildFromContainer(const uint8_t* pData, size_t pSize, bool pExternalWeights) {
  if (pSize < 8 || !pData || std::equal(pData + 4, pData + 8, fb::ModelIdentifier()))
    return buildFromBuffer(pData, pSize, pExternalWeights);
  try {
    if (!parseQELV(*this, pData, pSize, fileInfo))
      return false;
  } catch (const std::exception& e) {
    QELV_LOG_E("the configuration text of the model is not JSON: %s", e.what());
    return false;
  }
  if (fileInfo.version > kMiniVersionBase)
    return buildFromMiniData(*this, fileInfo.modelData, static_cast<size_t>(fileInfo.exportDataSize),
                             fileInfo.version == kMiniVersionBase + 3);
  return buildFromBuffer(fileInfo.modelData, static_cast<size_t>(fileInfo.exportDataSize),
                         pExternalWeights);
}

int QELVModel::loadFromFile(const std::string& pPath, bool pExternalWeights) {
  modelPath = pPath;
  if (!mapModelFile())
    return 1;
  if (!buildFromContainer(static_cast<const uint8_t*>(mapAddress), mapLength, pExternalWeights))
    return 1;
  unmapModelFile();
  return 0;
}

} // namespace qelv
