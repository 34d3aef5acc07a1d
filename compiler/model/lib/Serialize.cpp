//===- Serialize.cpp - The ".qelv" container of a compiled model ----------===//
//
// Container: "QELV" and four zero bytes, the version (2), the length D of
// the model table, 40 zero bytes, the table (D bytes, starting at offset
// 64), the length C of the configuration text, the text. All integers are
// 64-bit little-endian. The text names the SHA-256 digest of the table it
// describes ("model_digest"). The table keeps the data of the packed constants
// (categories 4 and 5) 64-byte aligned from its start.
//
//===----------------------------------------------------------------------===//
#include "CompactJson.h"
#include "ModelBuild.h"
#include "ModelSchema.h"

#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/common/LittleEndian.h>
#include <qelv/QELVModel.h>
#include <qelv/Support/StringUtils.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <onnc/Support/OutputFolder.h>
#include <onnc/Support/Sha256.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qelv {

namespace {

typedef flatbuffers::FlatBufferBuilder Builder;

/// Where the data of a constant tensor starts, from the table's start.
constexpr size_t kConstantDataAlignment = 64;

/// Tensors whose data stays in the file even when weights are left out.
bool keepsDataWithoutWeights(const QELVTensor& pTensor) {
  if (pTensor.category == kCategoryWeight && pTensor.dims.size() == 1)
    return true;
  for (const char* suffix : {"_cast", "_compute_zone", "_input_4", "_input_7", "_input_init_h",
                             "_input_init_c", "_dropout"})
    if (endsWith(pTensor.name, suffix))
      return true;
  return false;
}

/// Bytes a vector or string takes in the table, with its length word and
/// padding.
template <typename T> size_t tableBytes(const std::vector<T>& pList) {
  return pList.size() * sizeof(T) + 16;
}
size_t tableBytes(const std::string& pText) { return pText.size() + 16; }

/// More than the finished table of pModel takes. The builder is given this
/// much from the start: one that grows copies what it holds into a buffer
/// half as large again, and while it copies both are held, beside the
/// model's records (a table of 50 MB of weights took about 150 MB more at
/// its last growth). The table's bytes do not depend on the builder's first
/// size, and what it reserves and never writes takes no memory.
size_t tableBound(const QELVModel& pModel) {
  size_t bytes = 64 * 1024;
  for (const std::string* text : {&pModel.target, &pModel.description, &pModel.toolkitVersion,
                                  &pModel.targetPlatform, &pModel.frameworkName,
                                  &pModel.customString, &pModel.inputInfo, &pModel.outputInfo})
    bytes += tableBytes(*text);
  for (const auto& g : pModel.subGraphs) {
    if (!g)
      continue;
    bytes += 256 + tableBytes(g->inputs) + tableBytes(g->outputs);
    for (const auto& n : g->normalizes)
      if (n)
        bytes += 128 + tableBytes(n->orders) + tableBytes(n->stds) + tableBytes(n->means);
    for (const auto& t : g->tensors) {
      bytes += 512; // the record, its offsets and the data's 64-byte alignment
      if (!t)
        continue;
      bytes += static_cast<size_t>(t->size) + tableBytes(t->dims) + tableBytes(t->preLayoutDims) +
               tableBytes(t->name) + tableBytes(t->attr2) + tableBytes(t->attr3) +
               tableBytes(t->floatList1) + tableBytes(t->floatList2) + tableBytes(t->scales) +
               tableBytes(t->zeroPoints) + tableBytes(t->blockDataSizes) +
               tableBytes(t->blockOffsets) + tableBytes(t->blockHeaderSizes);
    }
    for (const auto& op : g->operators) {
      if (!op)
        continue;
      // The parameter record is a table of a few numbers and short lists.
      bytes += 4096 + tableBytes(op->type) + tableBytes(op->name) + tableBytes(op->inputs) +
               tableBytes(op->outputs) + tableBytes(op->paramBytes);
      for (const auto& task : op->regTasks)
        if (task)
          bytes += 256 + task->patches.size() * sizeof(fb::AddressPatch) + 16;
    }
  }
  return bytes + bytes / 8;
}

class Serializer {
public:
  explicit Serializer(const QELVModel& pModel)
      : m_Model(pModel), m_Builder(tableBound(pModel)) {
    m_Builder.TrackMinAlign(8);
    m_Buffers.push_back(0);
  }

  /// Each tensor lets go of the bytes it owns once the table holds them
  /// (after its last place in the sub-graphs' lists): the model's records
  /// and the table are then not held whole at once.
  void releaseCopiedBytes() {
    m_Release = true;
    for (const auto& g : m_Model.subGraphs)
      if (g)
        for (const auto& t : g->tensors)
          if (t)
            ++m_Places[t.get()];
  }

  /// The finished table.
  void build();
  const uint8_t* data() { return m_Builder.GetBufferPointer(); }
  size_t size() const { return m_Builder.GetSize(); }

private:
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::ModelOperator>>>
  packOperators(const QELVSubGraph& pGraph);
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::ModelTensor>>>
  packTensors(const QELVSubGraph& pGraph);

  /// Lets pTensor go of its bytes when this was its last place.
  void copied(const QELVTensor& pTensor);

  const QELVModel& m_Model;
  Builder m_Builder;
  bool m_Release = false;
  std::map<const QELVTensor*, int> m_Places; ///< places left per tensor (releaseCopiedBytes)
  std::vector<uint32_t> m_Buffers; ///< offsets of the data vectors; entry 0 stands for none
};

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::ModelOperator>>>
Serializer::packOperators(const QELVSubGraph& pGraph) {
  Builder& b = m_Builder;
  std::vector<flatbuffers::Offset<fb::ModelOperator>> ops;
  for (const auto& op : pGraph.operators) {
    std::vector<flatbuffers::Offset<fb::OperatorTask>> tasks;
    for (const auto& task : op->regTasks) {
      std::vector<fb::AddressPatch> patches;
      for (const auto& entry : task->patches) {
        const PatchRecord& p = entry.second;
        patches.emplace_back(static_cast<uint32_t>(p.reg), p.tensorIndex, p.value, p.a, p.b, p.c);
      }
      const auto patchVector = b.CreateVectorOfStructs(patches);
      fb::OperatorTaskBuilder t(b);
      t.add_CommandTensor(static_cast<int32_t>(task->auxWord0));
      t.add_LutTensor(static_cast<int32_t>(task->auxWord1));
      t.add_Word2(static_cast<int32_t>(task->opEnableMask));
      t.add_BlockEnableMirror(task->blockEnableMirror);
      t.add_OpEnableMask(task->emitMask);
      t.add_Patches(patchVector);
      t.add_PartIndex(task->surfaceIndex);
      t.add_Control1(static_cast<uint32_t>(task->surfaceMask));
      t.add_CoreConsumption(task->core);
      t.add_Control3(task->reserved);
      tasks.push_back(t.Finish());
    }
    const auto taskVector = b.CreateVector(tasks);
    const auto params = packOperatorParams(b, op->paramsType, op->params.get());
    const auto type = b.CreateString(op->type);
    const auto name = b.CreateString(op->name);
    const auto inputs = b.CreateVector(op->inputs);
    const auto outputs = b.CreateVector(op->outputs);
    const auto blob = b.CreateVector(op->paramBytes);
    fb::ModelOperatorBuilder o(b);
    o.add_Id(op->id);
    o.add_Type(type);
    o.add_Name(name);
    o.add_ExecTarget(static_cast<int8_t>(op->executionTarget));
    o.add_Inputs(inputs);
    o.add_Outputs(outputs);
    o.add_Tasks(taskVector);
    if (!params.IsNull()) {
      o.add_Params_type(static_cast<fb::OperatorParams>(op->paramsType));
      o.add_Params(params);
    }
    o.add_ParamBlob(blob);
    ops.push_back(o.Finish());
  }
  return b.CreateVector(ops);
}

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::ModelTensor>>>
Serializer::packTensors(const QELVSubGraph& pGraph) {
  Builder& b = m_Builder;
  std::vector<flatbuffers::Offset<fb::ModelTensor>> tensors;
  for (const auto& tp : pGraph.tensors) {
    static const QELVTensor s_Empty;
    const QELVTensor& t = tp ? *tp : s_Empty;
    const uint32_t buffer = t.size ? static_cast<uint32_t>(m_Buffers.size()) : 0;
    const bool packed = t.category == kCategoryWeight || t.category == kCategoryCoeff;
    const bool keep = !(packed && m_Model.removeWeight) || keepsDataWithoutWeights(t);
    const size_t bytes = keep && t.bytes() ? static_cast<size_t>(t.size) : 0;
    // Constant data starts 64 bytes aligned from the table's start: the
    // builder's alignment goes up to 64 (the finished table's size becomes a
    // multiple of it) and zero bytes go before the vector. PreAlign, not
    // ForceVectorAlignment: that one asserts an alignment of at most
    // FLATBUFFERS_MAX_ALIGNMENT (32).
    if (packed)
      b.PreAlign(bytes, kConstantDataAlignment);
    m_Buffers.push_back(b.CreateVector(t.bytes() ? t.bytes() : nullptr, bytes).o);
    if (tp)
      copied(t);

    const auto dims = b.CreateVector(t.dims);
    const auto orig = b.CreateVector(t.preLayoutDims);
    const auto name = b.CreateString(t.name);
    const auto method = b.CreateString(t.attr2);
    const auto qtype = b.CreateString(t.attr3);
    const auto mins = b.CreateVector(t.floatList1);
    const auto maxs = b.CreateVector(t.floatList2);
    const auto scales = b.CreateVector(t.scales);
    const auto zps = b.CreateVector(t.zeroPoints);
    const auto aux0 = b.CreateVector(t.blockDataSizes);
    const auto aux1 = b.CreateVector(t.blockOffsets);
    const auto aux2 = b.CreateVector(t.blockHeaderSizes);
    fb::ModelTensorBuilder m(b);
    m.add_DataType(static_cast<int8_t>(t.elemType));
    m.add_Layout(static_cast<int8_t>(t.layout));
    m.add_Category(static_cast<int8_t>(t.category));
    m.add_Dims(dims);
    m.add_OriginalDims(orig);
    m.add_Name(name);
    m.add_QuantMethod(method);
    m.add_QuantType(qtype);
    m.add_MinValues(mins);
    m.add_MaxValues(maxs);
    m.add_Scales(scales);
    m.add_ZeroPoints(zps);
    m.add_Size(t.npuByteSize);
    m.add_Offset(t.placementOffset);
    m.add_AuxValue(t.compressed);
    m.add_AuxShape0(aux0);
    m.add_AuxShape1(aux1);
    m.add_AuxShape2(aux2);
    m.add_Buffer(buffer);
    m.add_AuxFactor0(t.planeAlign);
    m.add_ChannelAlign(t.widthAlign);
    tensors.push_back(m.Finish());
  }
  return b.CreateVector(tensors);
}

void Serializer::copied(const QELVTensor& pTensor) {
  if (!m_Release || --m_Places[&pTensor] > 0)
    return;
  // The table's copy is the model's from here on; a buffer the tensor does
  // not own (a view of another's) stays where it is.
  if (pTensor.ownsBuffer == 1 && pTensor.memKind == kCpuMemory && pTensor.bytes())
    const_cast<QELVTensor&>(pTensor).attachBuffer(nullptr, 0, 0, kCpuMemory, 0);
}

void Serializer::build() {
  Builder& b = m_Builder;
  const auto target = b.CreateString(m_Model.target);
  std::vector<flatbuffers::Offset<fb::ModelSubgraph>> graphs;
  for (const auto& gp : m_Model.subGraphs) {
    static const QELVSubGraph s_Empty;
    const QELVSubGraph& g = gp ? *gp : s_Empty;
    const auto ops = packOperators(g);
    const auto tensors = packTensors(g);
    const auto inputs = b.CreateVector(g.inputs);
    const auto outputs = b.CreateVector(g.outputs);
    std::vector<flatbuffers::Offset<fb::ModelNormalize>> norms;
    for (const auto& n : g.normalizes) {
      if (!n) {
        fb::ModelNormalizeBuilder nb(b);
        norms.push_back(nb.Finish());
        continue;
      }
      const auto orders = b.CreateVector(n->orders);
      const auto stds = b.CreateVector(n->stds);
      const auto means = b.CreateVector(n->means);
      fb::ModelNormalizeBuilder nb(b);
      nb.add_Means(means);
      nb.add_Stds(stds);
      nb.add_ChannelOrders(orders);
      norms.push_back(nb.Finish());
    }
    const auto normVector = b.CreateVector(norms);
    fb::ModelSubgraphBuilder sb(b);
    sb.add_Tensors(tensors);
    sb.add_Operators(ops);
    sb.add_Inputs(inputs);
    sb.add_Outputs(outputs);
    sb.add_Normalizations(normVector);
    graphs.push_back(sb.Finish());
  }
  const auto graphVector = b.CreateVector(graphs);

  std::vector<flatbuffers::Offset<fb::ModelBuffer>> buffers;
  for (size_t i = 0; i < m_Buffers.size(); ++i) {
    fb::ModelBufferBuilder bb(b);
    if (i != 0)
      bb.add_Data(flatbuffers::Offset<flatbuffers::Vector<uint8_t>>(m_Buffers[i]));
    buffers.push_back(bb.Finish());
  }
  const auto bufferVector = b.CreateVector(buffers);

  const auto description = b.CreateString(m_Model.description);
  const auto toolkit =
      b.CreateString(m_Model.toolkitVersion + "(compiler version: " + compilerVersionText() + ")");
  const auto platform = b.CreateString(m_Model.targetPlatform);
  const auto framework = b.CreateString(m_Model.frameworkName);
  const auto custom = b.CreateString(m_Model.customString);
  const auto inputInfo = b.CreateString(m_Model.inputInfo);
  const auto outputInfo = b.CreateString(m_Model.outputInfo);
  const auto batch = b.CreateString(std::to_string(m_Model.batchSize));
  const auto opcodes = b.CreateVector(std::vector<flatbuffers::Offset<fb::ModelOpcode>>());

  fb::ModelBuilder mb(b);
  mb.add_BatchSize(batch);
  mb.add_DefaultOutputInfo(outputInfo);
  mb.add_DefaultInputInfo(inputInfo);
  mb.add_CustomString(custom);
  mb.add_FrameworkName(framework);
  mb.add_TargetPlatform(platform);
  mb.add_ToolkitVersion(toolkit);
  mb.add_CompilerVersion(kCompilerVersionNumber);
  mb.add_Opcodes(opcodes);
  mb.add_Buffers(bufferVector);
  mb.add_Description(description);
  mb.add_Subgraphs(graphVector);
  mb.add_Target(target);
  mb.add_Version(1);
  if (m_Model.frameworkLayout != 0)
    mb.add_FrameworkLayout(m_Model.frameworkLayout);
  fb::FinishModelBuffer(b, mb.Finish());
}

} // namespace

const std::string& compilerVersionText() {
  static const std::string s_Text = "1.4.0 (qelvc)";
  return s_Text;
}

bool QELVModel::serialize(std::shared_ptr<QELVTensor>& pOut) const {
  return serializeTable(pOut, false);
}

bool QELVModel::serializeReleasing(std::shared_ptr<QELVTensor>& pOut) {
  return serializeTable(pOut, true);
}

bool QELVModel::serializeTable(std::shared_ptr<QELVTensor>& pOut, bool pRelease) const {
  if (subGraphs.empty()) {
    QELV_LOG_E("Number of subgraphs in qelv should be greater than 0.");
    return false;
  }
  Serializer table(*this);
  if (pRelease)
    table.releaseCopiedBytes();
  table.build();
  // The records' bytes went back to the allocator, which keeps what lies
  // below the top of its heap: hand those pages back before the container
  // is allocated beside the table.
  if (pRelease)
    ::malloc_trim(0);
  const uint64_t D = table.size();
  const std::string config = buildConfigText(onnc::sha256Hex(table.data(), D));
  const uint64_t C = config.size();
  const uint64_t total = 72 + D + C;

  std::shared_ptr<QELVTensor> out = pOut ? pOut : std::make_shared<QELVTensor>();
  if (out->capacity < total || !out->bytes()) {
    if (out->allocate(total, kCpuMemory, 0) != 0)
      return false;
  }
  out->size = total;
  uint8_t* p = out->bytes();
  std::memset(p, 0, 64);
  putLe64(p, kQelvMagic);
  putLe64(p + 8, kQelvFileVersion);
  putLe64(p + 16, D);
  std::memcpy(p + 64, table.data(), D);
  putLe64(p + 64 + D, C);
  std::memcpy(p + 72 + D, config.data(), C);
  pOut = out;
  return true;
}

/// The folder and the name of pPath: the folder as the caller names it (""
/// for the working directory).
void splitPath(const std::string& pPath, std::string& pFolder, std::string& pName) {
  const size_t slash = pPath.rfind('/');
  pFolder = slash == std::string::npos ? std::string() : pPath.substr(0, slash == 0 ? 1 : slash);
  pName = slash == std::string::npos ? pPath : pPath.substr(slash + 1);
}

bool writeModelFile(const std::string& pPath, const void* pData, size_t pSize, bool pMake) {
  // The folder is the caller's: opened once (a link there followed at that
  // open; one that is made is never a link), and the file made, written and
  // put in place below it.
  std::string folderPath, name, error;
  splitPath(pPath, folderPath, name);
  onnc::files::OutputFolder folder;
  if (!folder.open(folderPath, pMake, true, error)) {
    QELV_LOG_E("failed to write the model file %s: %s", qelv::quoted(pPath).c_str(), error.c_str());
    return false;
  }
  return writeModelFile(folder, name, pData, pSize);
}

bool writeModelFile(const onnc::files::OutputFolder& pFolder, const std::string& pName, const void* pData,
                    size_t pSize) {
  std::string error;
  if (!pFolder.writeFile(
          pName, [&](int pFD) { return onnc::files::writeAll(pFD, pData, pSize); }, error,
          onnc::files::regularOrLink, true)) {
    QELV_LOG_E("failed to write the model file %s: %s", qelv::quoted(pFolder.shown(pName)).c_str(), error.c_str());
    return false;
  }
  return true;
}

bool QELVModel::exportModel(const std::string& pPath, bool pMake) const {
  QELV_LOG_D("Export QELV model to %s", qelv::quoted(pPath).c_str());
  std::shared_ptr<QELVTensor> bytes = std::make_shared<QELVTensor>();
  if (!serialize(bytes))
    return false;
  return writeModelFile(pPath, bytes->bytes(), bytes->size, pMake);
}

} // namespace qelv
