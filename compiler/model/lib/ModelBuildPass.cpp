//===- ModelBuildPass.cpp - From the finished compilation to the model ----===//
//
// The run collects the sub-graph's tensors from the memory operands (inputs,
// outputs and intermediate results with their NPU layout, constants), the
// look-up tables and the per-operator constants of the target context, then
// the compiled operators with their register command tensors and parameter
// records, and reads the model facts from the ONNX metadata.
//
//===----------------------------------------------------------------------===//
#include "ModelBuild.h"

#include <onnc/IR/Compute/Initializer.h>
#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/OutputOperator.h>
#include <onnc/IR/Compute/Tensor.h>
#include <onnc/Core/PassManager.h>
#include <onnc/IR/Module.h>
#include <onnc/Support/FatalError.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/OperatorTests.h>
#include <qelv/PipelineSteps.h>

#include <set>
#include <qelv/QELVModel.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTargetType.h>
#include <qelv/Support/StringUtils.h>
#include <qelv/model/ModelPasses.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <onnx/common/ir.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <map>
#include <string>

namespace qelv {

namespace {

typedef std::map<std::string, int32_t> IndexMap;

std::vector<int32_t> int32Dims(const onnc::Tensor& pValue) {
  return std::vector<int32_t>(pValue.getDimensions().begin(), pValue.getDimensions().end());
}

int32_t alignUp(int32_t pValue, int32_t pAlign) {
  return pAlign > 0 ? (pValue + pAlign - 1) & ~(pAlign - 1) : pValue;
}

bool isBroadcastOperand(const onnc::ComputeOperator* pOp, const onnc::Tensor& pValue) {
  if (!(onnc::Add::isKind(pOp) || onnc::Sub::isKind(pOp) || onnc::Mul::isKind(pOp) ||
        onnc::Div::isKind(pOp)) ||
      pOp->getNumOfOutputs() == 0)
    return false;
  const auto* out = static_cast<const onnc::Tensor*>(pOp->getOutput(0));
  auto count = [](const onnc::Tensor& pT) {
    int64_t n = 1;
    for (int64_t d : pT.getDimensions())
      n *= d;
    return n;
  };
  return count(pValue) < count(*out);
}

bool isUsedByRnnOperator(const onnc::Tensor& pValue) {
  for (const onnc::Use& use : pValue.getUses())
    if (isRnnOperator(use.getUser()))
      return true;
  return false;
}

const std::string& inputName(const onnc::ComputeOperator* pOp, unsigned pIndex) {
  static const std::string s_None;
  return pIndex < pOp->getNumOfInputs() && pOp->getInput(pIndex) ? pOp->getInput(pIndex)->getName()
                                                                 : s_None;
}

/// The state of one run.
class ModelBuilder {
public:
  ModelBuilder(QELVTargetContext& pContext, onnc::Module& pModule)
      : m_Context(pContext), m_Module(pModule), m_Model(std::make_shared<QELVModel>()),
        m_SubGraph(std::make_shared<QELVSubGraph>()) {}

  /// False when the model cannot be completed (logged).
  bool build();
  std::shared_ptr<QELVModel> model() const { return m_Model; }

private:
  void collectLookUpTables();
  void collectGraphNames();
  bool collectOperand(onnc::ComputeOperand& pOperand);
  bool collectFeature(onnc::Tensor& pValue, int32_t pCategory, const onnc::ComputeOperand& pOperand);
  bool collectConstant(onnc::Tensor& pValue, const onnc::ComputeOperand& pOperand);
  bool collectConstantOperand(onnc::Tensor& pValue, const onnc::ComputeOperand& pOperand);
  void collectOperatorConstants();
  bool collectOperators();
  void dropUnreadConstants();
  bool convertTasks(QELVOperator& pNpu, const std::string& pLayer);
  void readModelFacts();
  void report() const;

  /// The output position of a graph output or of its after-processing
  /// tensor; -1 (logged) for a name the graph does not have.
  int32_t outputPosition(const std::string& pName) const;
  void append(const std::string& pName, const std::shared_ptr<QELVTensor>& pTensor) {
    m_TensorIndex.emplace(pName, static_cast<int32_t>(m_SubGraph->tensors.size()));
    m_SubGraph->tensors.push_back(pTensor);
  }

  QELVTargetContext& m_Context;
  onnc::Module& m_Module;
  std::shared_ptr<QELVModel> m_Model;
  std::shared_ptr<QELVSubGraph> m_SubGraph;
  IndexMap m_TensorIndex;
  IndexMap m_LutIndex;
  IndexMap m_InputPos;
  IndexMap m_OutputPos;
  IndexMap m_AfterProcPos;
};

void ModelBuilder::collectLookUpTables() {
  for (const auto& entry : m_Context.lutTensorMap) {
    m_LutIndex.emplace(entry.first, static_cast<int32_t>(m_SubGraph->tensors.size()));
    m_SubGraph->tensors.push_back(entry.second);
  }
}

void ModelBuilder::collectGraphNames() {
  const std::shared_ptr<onnx::Graph>& graph = m_Module.getRootTensorGraph();
  if (!graph)
    return;
  const std::vector<std::string>& inits = graph->initializer_names();
  int32_t pos = 0;
  for (const onnx::Value* in : graph->inputs()) {
    const std::string name = in->uniqueName();
    if (std::find(inits.begin(), inits.end(), name) != inits.end())
      continue;
    m_InputPos[name] = pos++;
  }
  m_SubGraph->inputs.assign(static_cast<size_t>(pos), 0);
  pos = 0;
  for (const onnx::Value* out : graph->outputs()) {
    const std::string name = out->uniqueName();
    m_OutputPos[name] = pos;
    m_AfterProcPos[name + "_afterproc"] = pos;
    ++pos;
  }
  m_SubGraph->outputs.assign(graph->outputs().size(), 0);
}

int32_t ModelBuilder::outputPosition(const std::string& pName) const {
  auto it = m_OutputPos.find(pName);
  if (it != m_OutputPos.end())
    return it->second;
  it = m_AfterProcPos.find(pName);
  if (it != m_AfterProcPos.end())
    return it->second;
  QELV_LOG_E("the model output %s is not an output of the ONNX graph", qelv::quoted(pName).c_str());
  return -1;
}

bool ModelBuilder::collectOperand(onnc::ComputeOperand& pOperand) {
  auto* value = static_cast<onnc::Tensor*>(pOperand.getValue());
  if (!value)
    return true;
  switch (pOperand.kind) {
  case 1:
  case 2:
  case 3: {
    auto known = m_TensorIndex.find(value->getName());
    if (known != m_TensorIndex.end()) {
      if (pOperand.kind == 2) {
        const int32_t pos = outputPosition(value->getName());
        if (pos < 0)
          return false;
        m_SubGraph->outputs[pos] = known->second;
      }
      return true;
    }
    return collectFeature(*value, pOperand.kind, pOperand);
  }
  case 4:
  case 5:
    // A constant read by several operators is stored once.
    if (m_TensorIndex.count(value->getName()))
      return true;
    return pOperand.kind == 4 ? collectConstant(*value, pOperand)
                              : collectConstantOperand(*value, pOperand);
  default:
    QELV_LOG_E("Meet unsupported tensor category!");
    return false;
  }
}

bool ModelBuilder::collectFeature(onnc::Tensor& pValue, int32_t pCategory,
                                  const onnc::ComputeOperand& pOperand) {
  auto tensor = std::make_shared<QELVTensor>();
  tensor->elemType = static_cast<uint8_t>(pValue.getKind());
  tensor->category = static_cast<uint8_t>(pCategory);
  const std::vector<int32_t> d = int32Dims(pValue);
  tensor->preLayoutDims = d;

  bool used = false;
  for (const onnc::Use& use : pValue.getUses())
    if (isNpuOperator(m_Context, use.getUser()) && !isBroadcastOperand(use.getUser(), pValue))
      used = true;
  const auto* definer = static_cast<const onnc::ComputeOperator*>(pValue.getDefine());
  const bool defined = definer && m_Context.operatorMap.count(definer) != 0;
  auto dim = [&](size_t pIdx) { return pIdx < d.size() ? d[pIdx] : 1; };

  std::vector<int32_t> layoutDims = d;
  uint8_t layout = d.size() == 4 ? kLayoutNCHW : kLayoutUndefined;
  int32_t H = 1, W = 1, C = 0, C2 = 1;
  const bool r = usesRnnLayout(pValue);
  if (used || defined) {
    const int bytes = onnc::getElementSize(pValue.getKind());
    C2 = m_Context.target_type == kTargetLite && bytes == 4 ? m_Context.atom_bits / 16
                                                            : m_Context.atom_bits / 8 / bytes;
    // The rows the recurrent chain writes: an item of H values a row. (A
    // final state Y_h or Y_c [D, N, H] keeps its plain dimensions, which
    // the chain's values one after the other are.)
    const bool rows = defined && holdsRecurrentRows(pValue);
    if (r) {
      // [N, T, C, H, W]: N x T entries of C channels, each of a plane of
      // H x W positions (one for a recurrent layer's own tensors).
      C = alignUp(dim(2), C2);
      if (d.size() == 5) {
        H = d[3];
        W = d[4];
      }
    } else if (rows) {
      C = alignUp(dim(3), C2);
    } else {
      C = alignUp(dim(1), C2);
      if (d.size() >= 4) {
        H = d[2];
        W = d[3];
      } else if (d.size() == 3) {
        H = d[2];
      }
    }
    tensor->modelFileMode = 1;
    const int32_t n = r ? dim(0) * dim(1) : rows ? dim(0) * dim(1) * dim(2) : dim(0);
    if (endsWith(pValue.getName(), "_afterproc")) {
      layoutDims = {dim(0), H, W, C};
      layout = kLayoutNHWC;
    } else if (r || d.size() == 4) {
      layoutDims = {n, C / C2, H, W, C2};
      if (m_Context.multiSurface && !rows) {
        const int32_t s = pValue.surfaceCount;
        tensor->modelFileMode = s;
        if (s == 1 || s == 2 || s == 4)
          layoutDims = {dim(0), C / (s * C2), H, W, s * C2};
      }
      layout = kLayoutNC1HWC2;
    } else {
      layout = kLayoutUndefined;
    }

    if (pCategory == 1) {
      if (isUsedByRnnOperator(pValue)) {
        const onnc::ComputeOperator* user = pValue.getUses().front().getUser();
        const bool lstm = onnc::LSTM::isKind(user) || onnc::cxLSTM::isKind(user);
        const bool plain = pValue.getName() == inputName(user, 5) ||
                           (lstm && pValue.getName() == inputName(user, 6));
        if (!plain)
          layoutDims = {dim(0), 1, H, W, dim(1)};
        tensor->widthAlign = 1;
        layout = kLayoutUndefined;
      } else if (dim(1) == 1 || dim(1) == 3 || dim(1) == 4) {
        layoutDims = {dim(0), 1, H, W, dim(1)};
        tensor->widthAlign = pValue.layoutCountB;
      }
    } else {
      // The recurrent layout holds its planes unpadded.
      const int32_t rowAlign = r || H * W < 2 ? 1 : m_Context.surface_align;
      tensor->planeAlign = rowAlign;
      pValue.layoutCountA = rowAlign;
      if (pCategory == 2 && d.size() == 2 && used &&
          !(m_Context.target_type == kTargetT3 && onnc::Reshape::isKind(definer))) {
        layoutDims = {n, C / C2, H, W, C2};
        layout = kLayoutNC1HWC2;
      }
    }
  }

  tensor->dims = layoutDims;
  tensor->layout = layout;
  tensor->name = pValue.getName();
  tensor->npuByteSize = static_cast<int32_t>(pOperand.length);
  tensor->placementOffset = static_cast<int32_t>(pOperand.offset);
  tensor->offset = static_cast<uint32_t>(pOperand.offset);
  pValue.layoutExtents = layoutDims;
  pValue.layoutCode = layout;
  if (pValue.getKind() == onnc::Value::kInt8 || pValue.getKind() == onnc::Value::kInt16) {
    tensor->attr2 = pValue.qmethod;
    tensor->attr3 = pValue.dtype;
    tensor->floatList1 = pValue.min;
    tensor->floatList2 = pValue.max;
    tensor->scales = pValue.scale;
    tensor->zeroPoints = pValue.zeroPoint;
  }
  const int32_t index = static_cast<int32_t>(m_SubGraph->tensors.size());
  append(pValue.getName(), tensor);

  if (pCategory == 1) {
    auto pos = m_InputPos.find(pValue.getName());
    if (pos == m_InputPos.end()) {
      QELV_LOG_E("the model input %s is not an input of the ONNX graph", qelv::quoted(pValue.getName()).c_str());
      return false;
    }
    m_SubGraph->inputs[pos->second] = index;
    auto norm = std::make_shared<QELVNormalize>();
    if (!m_Context.normalizations.empty()) {
      // The entry points file the configuration of input i under "NOSET<i>".
      auto hit = m_Context.normalizations.find(pValue.getName());
      if (hit == m_Context.normalizations.end())
        hit = m_Context.normalizations.find("NOSET" + std::to_string(pos->second));
      if (hit != m_Context.normalizations.end() && hit->second)
        norm = hit->second;
      else
        QELV_LOG_E("failed to find normalize config by name: %s", qelv::quoted(pValue.getName()).c_str());
    }
    m_SubGraph->normalizes.push_back(norm);
  } else if (pCategory == 2) {
    const int32_t pos = outputPosition(pValue.getName());
    if (pos < 0)
      return false;
    m_SubGraph->outputs[pos] = index;
  }
  return true;
}

/// A new tensor holding a copy of the value's data.
std::shared_ptr<QELVTensor> copyOfValue(const onnc::Tensor& pValue, size_t pElementBytes,
                                        bool pCopyData) {
  auto tensor = std::make_shared<QELVTensor>();
  uint64_t count = 1;
  for (int64_t d : pValue.getDimensions())
    count *= static_cast<uint64_t>(d);
  const uint64_t bytes = count * pElementBytes;
  if (bytes && tensor->allocate(bytes, kCpuMemory, 0) != 0)
    onnc::fatalError("failed to hold the constant " + pValue.getName());
  // Bytes the value has no data for (an omitted input's empty constant, a
  // float constant left uncopied) are zeros, never what the block held.
  const QELVTensor* src = pValue.getData().get();
  uint64_t copied = 0;
  if (pCopyData && bytes && src && src->bytes()) {
    copied = std::min<uint64_t>(bytes, src->size);
    std::memcpy(tensor->bytes(), src->bytes(), copied);
  }
  if (bytes > copied)
    std::memset(tensor->bytes() + copied, 0, bytes - copied);
  tensor->elemType = static_cast<uint8_t>(pValue.getKind());
  tensor->layout = kLayoutUndefined;
  tensor->dims = int32Dims(pValue);
  tensor->preLayoutDims = tensor->dims;
  tensor->name = pValue.getName();
  return tensor;
}

bool ModelBuilder::collectConstant(onnc::Tensor& pValue, const onnc::ComputeOperand& pOperand) {
  const std::string& name = pValue.getName();
  const onnc::ComputeOperator* user =
      pValue.getUses().empty() ? nullptr : pValue.getUses().front().getUser();
  int32_t length = static_cast<int32_t>(pOperand.length);
  const std::vector<int32_t> d = int32Dims(pValue);
  auto found = m_Context.tensorMap.find(name);
  const bool held = found != m_Context.tensorMap.end() && found->second;
  // A held constant grown to the length it is placed with keeps its bytes
  // and gets zeros after them: resize() gives a fresh block of whatever the
  // allocator left there, which the file would carry (a cast buffer grown to
  // its channel groups made two builds of one model differ).
  auto resizeHeld = [&]() {
    if (!held)
      return;
    QELVTensor& t = *found->second;
    const uint64_t want = static_cast<uint64_t>(std::max(length, 0));
    if (t.capacity < want) {
      const uint64_t kept = t.bytes() ? std::min(t.size, want) : 0;
      std::vector<uint8_t> old(t.bytes(), t.bytes() + kept);
      if (t.resize(want) != 0)
        onnc::fatalError("failed to hold the constant " + name);
      if (!old.empty())
        std::memcpy(t.bytes(), old.data(), old.size());
      std::memset(t.bytes() + kept, 0, static_cast<size_t>(want - kept));
    } else if (t.bytes() && t.size < want) {
      std::memset(t.bytes() + t.size, 0, static_cast<size_t>(want - t.size));
    }
    t.size = want;
    t.category = kCategoryWeight;
  };

  if (user && isRnnOperator(user)) {
    if (user->getNumOfOutputs() && name == user->getOutput(0)->getName() + "_compute_zone" &&
        d.size() >= 4)
      length = d[0] * d[1] * 2 * d[2] * alignUp(d[3], 64);
    // The set-up's NPU form of a layer constant (weights in padded rows, a
    // bias of padded chunks or of one record a gate row) can hold more than
    // the graph's value; it is kept whole.
    else if (held)
      length = std::max<int32_t>(length, static_cast<int32_t>(found->second->size));
    resizeHeld();
  } else if (user && onnc::cxDataConvert::isKind(user) && name == inputName(user, 1)) {
    if (d.size() == 4) {
      const auto* in = static_cast<const onnc::Tensor*>(user->getInput(0));
      const auto* out = static_cast<const onnc::Tensor*>(user->getOutput(0));
      const int bIn = onnc::getElementSize(in->getKind());
      const int bOut = onnc::getElementSize(out->getKind());
      int32_t channels = d[1];
      if (bIn > bOut) {
        const int32_t c2 = m_Context.target_type == kTargetLite && bOut == 4
                               ? m_Context.atom_bits / 16
                               : m_Context.atom_bits / 8 / bOut;
        channels = alignUp(channels, c2);
      }
      const int32_t hw = d[2] * d[3];
      const int32_t area = hw > 1 ? alignUp(hw, m_Context.surface_align) : hw;
      length = d[0] * channels * onnc::getElementSize(pValue.getKind()) * area;
      if (held && !isNpuOperator(m_Context, user) && pValue.getUses().size() == 1) {
        // A conversion on the CPU reads its first input only: the scaling
        // buffer that nothing else reads keeps its record without data
        // (dropUnreadConstants), so it is not grown and zeroed first
        // (whisper-tiny's int8 build held four of 72 MB at once).
        QELVTensor& t = *found->second;
        t.attachBuffer(nullptr, 0, 0, t.memKind, 0);
        t.category = kCategoryWeight;
      } else {
        resizeHeld();
      }
    }
  }

  if (held) {
    QELVTensor& t = *found->second;
    // The NPU form an emitter or a set-up registered after the memory plan
    // can hold more than the plan's length (weights in padded rows, the
    // records a per-channel bias streams): its size in the model covers
    // its data, which the loaders place, share and upload whole.
    t.npuByteSize = std::max<int32_t>(length, static_cast<int32_t>(t.size));
    // The placement is the device's; the record's host offset is where its
    // bytes begin in its own block, and stays (the file takes its bytes
    // from there).
    t.placementOffset = static_cast<int32_t>(pOperand.offset);
    append(name, found->second);
    return true;
  }

  size_t bytes = 0;
  bool copy = true;
  switch (pValue.getKind()) {
  case onnc::Value::kInt64: bytes = 8; break;
  case onnc::Value::kFloat:
    bytes = 4;
    copy = pValue.getData() && pValue.getData()->bytes();
    break;
  case onnc::Value::kFloat16:
  case onnc::Value::kInt16: bytes = 2; break;
  case onnc::Value::kInt32: bytes = 4; break;
  case onnc::Value::kInt8: bytes = 1; break;
  default:
    QELV_LOG_W("Skipping initialize tensor!, name = %s, user = %s", qelv::quoted(name).c_str(),
               user ? user->getTypeName().str().c_str() : "Undefined");
    return true;
  }
  std::shared_ptr<QELVTensor> tensor = copyOfValue(pValue, bytes, copy);
  tensor->category = kCategoryCoeff;
  if (pValue.getKind() == onnc::Value::kInt8 || pValue.getKind() == onnc::Value::kInt16 ||
      pValue.getKind() == onnc::Value::kInt32) {
    tensor->attr2 = pValue.qmethod;
    tensor->attr3 = pValue.dtype;
    tensor->floatList1 = pValue.min;
    tensor->floatList2 = pValue.max;
    tensor->scales = pValue.scale;
    tensor->zeroPoints = pValue.zeroPoint;
  }
  tensor->npuByteSize = length;
  tensor->placementOffset = static_cast<int32_t>(pOperand.offset);
  append(name, tensor);
  return true;
}

bool ModelBuilder::collectConstantOperand(onnc::Tensor& pValue,
                                          const onnc::ComputeOperand& pOperand) {
  size_t bytes = 0;
  if (pValue.getKind() == onnc::Value::kInt16)
    bytes = 2;
  else if (pValue.getKind() == onnc::Value::kInt32)
    bytes = 4;
  else {
    QELV_LOG_E("Meet unsupported operand!");
    return true;
  }
  std::shared_ptr<QELVTensor> tensor = copyOfValue(pValue, bytes, true);
  tensor->category = kCategoryCoeff;
  tensor->npuByteSize = static_cast<int32_t>(pOperand.length);
  tensor->placementOffset = static_cast<int32_t>(pOperand.offset);
  append(pValue.getName(), tensor);
  return true;
}

void ModelBuilder::collectOperatorConstants() {
  for (const auto& entry : m_Context.constTensorMap) {
    QELVTensor& t = *entry.second;
    t.npuByteSize = static_cast<int32_t>(t.size);
    t.placementOffset = 0;
    t.offset = 0;
    append(entry.first, entry.second);
  }
}

/// Whether the dual- or triple-core variant of an operator's tasks is
/// incomplete (every part needs as many tasks as part 0, and part 0 some).
bool isCoreVariantIncomplete(const std::vector<std::shared_ptr<QELVRegisterTask>>& pTasks,
                             int pCores) {
  if (pCores != 2 && pCores != 3)
    return true;
  int parts[3] = {0, 0, 0};
  for (const auto& task : pTasks)
    if (task->core == pCores && task->surfaceIndex >= 0 && task->surfaceIndex < 3)
      ++parts[task->surfaceIndex];
  if (parts[0] == 0 || parts[0] != parts[1])
    return true;
  return pCores == 3 && parts[0] != parts[2];
}

bool ModelBuilder::convertTasks(QELVOperator& pNpu, const std::string& pLayer) {
  const int32_t mask = m_Context.modelCoreMode;
  int32_t kept = 1;
  if (mask & 2)
    kept = isCoreVariantIncomplete(pNpu.regTasks, 2) ? 1 : kept | 2;
  if (mask & 4)
    kept |= isCoreVariantIncomplete(pNpu.regTasks, 3) ? 1 : 4;

  std::vector<std::shared_ptr<QELVRegisterTask>> tasks;
  for (const auto& task : pNpu.regTasks) {
    const int32_t cores = task->core;
    if (cores < 1 || cores > 3 || !(kept & (1 << (cores - 1)))) {
      QELV_LOG_D("remove core consumption %d regtasks", cores);
      continue;
    }
    tasks.push_back(task);
  }
  pNpu.regTasks = tasks;

  bool resolved = true;
  for (int variant = 1; variant <= 3; ++variant) {
    if (!(kept & (1 << (variant - 1))))
      continue;
    for (const auto& task : pNpu.regTasks) {
      if (task->core != variant)
        continue;
      std::vector<RegEntry> entries;
      task->checkFieldsFit(pLayer);
      task->emitRegCommands(entries);
      auto words = std::make_shared<QELVTensor>();
      words->elemType = onnc::Value::kUint64;
      words->category = kCategoryRegCmd;
      const uint64_t bytes = entries.size() * sizeof(RegEntry);
      if (bytes && words->allocate(bytes, kCpuMemory, 0) != 0)
        onnc::fatalError("failed to hold the register commands of " + pLayer);
      if (bytes)
        std::memcpy(words->bytes(), entries.data(), bytes);
      task->auxWord0 = static_cast<uint32_t>(m_SubGraph->tensors.size());
      m_SubGraph->tensors.push_back(words);

      for (auto& patch : task->patches) {
        auto hit = m_TensorIndex.find(patch.second.tensorName);
        if (hit == m_TensorIndex.end()) {
          QELV_LOG_E("failed to find tensor: %s for address informations!",
                     qelv::quoted(patch.second.tensorName).c_str());
          resolved = false;
          continue;
        }
        patch.second.tensorIndex = hit->second;
      }

      auto lut = task == pNpu.regTasks.front() ? m_LutIndex.find(pNpu.type) : m_LutIndex.end();
      if (lut == m_LutIndex.end()) {
        const size_t cut = task->name.rfind('_');
        lut = m_LutIndex.find(cut == std::string::npos ? task->name : task->name.substr(cut + 1));
      }
      if (lut != m_LutIndex.end())
        task->auxWord1 = static_cast<uint32_t>(lut->second);
    }
  }
  return resolved;
}

bool ModelBuilder::collectOperators() {
  onnc::ComputeGraph* graph = m_Module.getRootComputeGraph();
  if (!graph)
    return true;
  bool complete = true;
  for (onnc::ComputeOperator& op : *graph) {
    if (onnc::Initializer::isKind(&op) || onnc::cxSecondary::isKind(&op))
      continue;
    std::shared_ptr<QELVOperator> npu;
    const bool onNpu = isNpuOperator(m_Context, &op);
    if (onNpu) {
      npu = m_Context.operatorMap.at(&op);
      npu->executionTarget = kRunOnNpu;
      // A refusal of its tasks names the layer as the emission does: its
      // node's name, else its first output's.
      std::string layer = op.getInstanceName();
      if (layer.empty() && op.getNumOfOutputs() != 0 && op.getOutput(0) != nullptr)
        layer = op.getOutput(0)->getName();
      complete = convertTasks(*npu, "the layer '" + layer + "' (" + op.getTypeName().str() + ")") && complete;
    } else {
      npu = std::make_shared<QELVOperator>();
      npu->executionTarget = kRunOnCpu;
    }
    npu->type = op.getTypeName().str();
    npu->name = op.getInstanceName();
    npu->inputs.clear();
    npu->outputs.clear();
    const unsigned inputs =
        onnc::cxDataConvert::isKind(&op) && !onNpu ? std::min(1u, op.getNumOfInputs())
                                                   : op.getNumOfInputs();
    for (unsigned i = 0; i < inputs; ++i) {
      const std::string& name = inputName(&op, i);
      auto hit = m_TensorIndex.find(name);
      if (hit == m_TensorIndex.end())
        QELV_LOG_W("Can not found input tensor: %s", qelv::quoted(name).c_str());
      else
        npu->inputs.push_back(hit->second);
    }
    for (unsigned i = 0; i < op.getNumOfOutputs(); ++i) {
      const std::string name = op.getOutput(i) ? op.getOutput(i)->getName() : std::string();
      auto hit = m_TensorIndex.find(name);
      if (hit == m_TensorIndex.end()) {
        QELV_LOG_W("Can not found output tensor: %s", qelv::quoted(name).c_str());
        npu->outputs.push_back(-1);
      } else {
        npu->outputs.push_back(hit->second);
      }
    }
    for (const auto& extra : m_Context.constTensorList) {
      if (extra.first != &op)
        continue;
      auto hit = m_TensorIndex.find(extra.second);
      if (hit == m_TensorIndex.end())
        QELV_LOG_W("Can not found input tensor: %s", qelv::quoted(extra.second).c_str());
      else
        npu->inputs.push_back(hit->second);
    }
    fillOperatorParams(op, *npu);
    m_SubGraph->operators.push_back(npu);
  }
  return complete;
}

void ModelBuilder::readModelFacts() {
  m_Model->description = m_Module.getMetaData().docString;
  const onnc::Module::MetaDataProps& props = m_Module.getMetaDataProps();
  auto text = [&](const char* pKey, const char* pDefault) {
    auto it = props.find(pKey);
    return it == props.end() ? std::string(pDefault) : it->second;
  };
  m_Model->frameworkName = text("framework_name", "unknown");
  std::string layout = text("framework_layout", "");
  std::transform(layout.begin(), layout.end(), layout.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  m_Model->frameworkLayout = layout == "NHWC" ? 1 : layout == "NCHW" ? 2 : 0;
  m_Model->customString = text("custom_string", "");
  m_Model->targetPlatform = text("target_platform", "unknown");
  m_Model->toolkitVersion = text("toolkit_version", "unknown");
  m_Model->inputInfo = text("input_info", "unknown");
  m_Model->outputInfo = text("output_info", "unknown");
  auto batch = props.find("batch_size");
  m_Model->batchSize = batch == props.end() ? 1 : std::stoi(batch->second);
  auto remove = props.find("remove_weight");
  m_Model->removeWeight = remove != props.end() && remove->second == "true";
}

void ModelBuilder::report() const {
  std::string text = formatOperatorPerfRow(nullptr, nullptr, "", 0);
  int index = 0;
  for (const auto& op : m_SubGraph->operators)
    text += formatOperatorPerfRow(m_SubGraph.get(), op.get(), m_Model->target, index++);
  QELV_LOG_D("%s", text.c_str());
}

/// A constant that no CPU operator, task, look-up or graph end reads keeps
/// its record but not its data: the zeroed scaling buffer of a conversion
/// that runs on the CPU (which reads its first input only), a constant that
/// an NPU operator takes into its registers, and the later
/// copies of a constant collected once per use (operators refer to the
/// first).
void ModelBuilder::dropUnreadConstants() {
  std::vector<bool> read(m_SubGraph->tensors.size(), false);
  auto mark = [&read](int64_t pIndex) {
    if (pIndex >= 0 && static_cast<size_t>(pIndex) < read.size())
      read[static_cast<size_t>(pIndex)] = true;
  };
  for (int32_t i : m_SubGraph->inputs)
    mark(i);
  for (int32_t i : m_SubGraph->outputs)
    mark(i);
  for (const auto& op : m_SubGraph->operators) {
    // The tasks of an NPU operator read memory at their patched addresses
    // only; a constant of one value that it lists as an input is a field of
    // its registers.
    if (op->executionTarget != kRunOnNpu)
      for (int32_t i : op->inputs)
        mark(i);
    for (int32_t i : op->outputs)
      mark(i);
    for (const auto& task : op->regTasks) {
      mark(task->auxWord0);
      mark(task->auxWord1);
      for (const auto& patch : task->patches)
        mark(patch.second.tensorIndex);
    }
  }
  // A tensor appended more than once is kept when any of its places is read.
  std::set<const QELVTensor*> kept;
  for (size_t i = 0; i < read.size(); ++i)
    if (read[i])
      kept.insert(m_SubGraph->tensors[i].get());
  for (size_t i = 0; i < read.size(); ++i) {
    const std::shared_ptr<QELVTensor>& t = m_SubGraph->tensors[i];
    if (read[i] || !t || kept.count(t.get()) || !t->size ||
        (t->category != kCategoryWeight && t->category != kCategoryCoeff))
      continue;
    QELV_LOG_D("dropping the data of %s (%llu bytes): nothing reads it", qelv::quoted(t->name).c_str(),
               static_cast<unsigned long long>(t->size));
    t->attachBuffer(nullptr, 0, 0, t->memKind, 0);
  }
}

bool ModelBuilder::build() {
  m_Model->target = m_Context.targetString;
  m_Model->generation = generationOfType(m_Context.target_type);
  m_SubGraph->tensors.push_back(std::make_shared<QELVTensor>());
  collectLookUpTables();
  collectGraphNames();
  bool complete = true;
  for (onnc::ComputeOperand* operand : m_Module.getComputeOperands())
    if (operand && !collectOperand(*operand))
      return false;
  collectOperatorConstants();
  complete = collectOperators();
  dropUnreadConstants();
  m_Model->subGraphs.push_back(m_SubGraph);
  readModelFacts();
  if (!complete)
    return false;
  m_Context.model = m_Model;
  report();
  return true;
}

} // namespace

bool isNpuOperator(const QELVTargetContext& pContext, const onnc::ComputeOperator* pOp) {
  if (!pOp || pContext.operatorMap.count(pOp) == 0)
    return false;
  if (!onnc::cxDataConvert::isKind(pOp))
    return true;
  if (pOp->getNumOfInputs() == 0 || pOp->getNumOfOutputs() == 0)
    return false;
  const auto* in = static_cast<const onnc::Tensor*>(pOp->getInput(0));
  const auto* out = static_cast<const onnc::Tensor*>(pOp->getOutput(0));
  const auto* definer = in ? static_cast<const onnc::ComputeOperator*>(in->getDefine()) : nullptr;
  if (definer && pContext.operatorMap.count(definer))
    return true;
  return out && in && usesRnnLayout(*out) && in->getDimensions() == out->getDimensions();
}

QELVModelBuildPass::ReturnType QELVModelBuildPass::runOnModule(onnc::Module& pModule) {
  QELV_LOG_D(">>>>>> start: %s", getPassName().data());
  if (!m_Context)
    return kPassFailure;
  ModelBuilder builder(*m_Context, pModule);
  bool built = false;
  try {
    built = builder.build();
  } catch (const onnc::FatalError&) {
    throw;
  } catch (const std::exception& e) {
    QELV_LOG_E("the compiled model cannot be built: %s", e.what());
    return kPassFailure;
  }
  if (!built) {
    QELV_LOG_E("the compiled model cannot be built");
    return kPassFailure;
  }
  QELV_LOG_D("<<<<<<<< end: %s", getPassName().data());
  return kModuleNoChanged;
}

namespace {
void addModelBuild(onnc::PassManager& pPM, const PipelineStepArgs& pArgs) {
  pPM.add(new QELVModelBuildPass(pArgs.context), pArgs.backend);
}
} // namespace
QELV_PIPELINE_STEP(QELVModelBuildPass, addModelBuild);

} // namespace qelv
