//===- SubGraph.cpp - Composite operators as chains of sub-operators ------===//
#include <qelv/emit/SubGraph.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Fatal.h>
#include <qelv/Logging.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/regtask/QELVRegisterTask.h>

namespace qelv {

namespace {

// Lays out composite operators as chains of named sub-operators and wires up the single operators
// those chains are built from. A manager copies the table for its kind into SubGraphMap and
// subOpOrder, then initComputeZoneMap gives each name a slice of scratch space. createSubTensor
// makes a tensor for a slice, and bindSubTensors later moves the register patches that name such
// tensors over to the base tensor. Zones and subOpShapes must be filled before createSubTensor,
// and reservedSize and computeZoneSize before bindSubTensors. The setupSub functions all go
// through wire, which adds inputs, sets the output and settles use counts.
struct SubOp {
  const char* name;
  int32_t operation;
  int32_t stage;
};

// The order of entries is the order in which zones are laid out, so moving an entry shifts the
// offsets of others. Names must be unique within a table because they serve as keys in both maps.
const SubOp kLstmOps[] = {
    {"fc_ii", 1, 1},   {"fc_io", 1, 1},   {"fc_if", 1, 1},   {"fc_ic", 1, 1},
    {"prec_xc", 7, 4}, {"fc_ri", 1, 2},   {"fc_ro", 1, 2},   {"fc_rf", 1, 2},
    {"fc_rc", 1, 2},   {"add_ii", 3, 3},  {"add_io", 3, 3},  {"add_if", 3, 3},
    {"add_ic", 3, 3},  {"prec_i", 7, 4},  {"prec_o", 7, 4},  {"prec_f", 7, 4},
    {"prec_c", 7, 4},  {"lut_ii", 5, 6},  {"lut_io", 5, 6},  {"lut_if", 5, 6},
    {"lut_ic", 4, 6},  {"cell_f", 2, 7},  {"cell_c", 2, 7},  {"cell_s", 3, 7},
    {"lut_h", 4, 6},   {"cell_h", 2, 7},  {"prec_yh", 7, 4}, {"fc_proj", 1, 2},
    {"copy_o", 7, 8},  {"copy_h", 7, 8},  {"prec_yc", 7, 4}, {"copy_c", 7, 8}};

const SubOp kGruOps[] = {
    {"fc_iz", 1, 1},  {"fc_ir", 1, 1},  {"fc_ih", 1, 1},  {"fc_rz", 1, 2},  {"fc_rr", 1, 2},
    {"fc_rh", 1, 2},  {"linear_r", 2, 5}, {"add_iz", 3, 3}, {"add_ir", 3, 3}, {"add_ih", 3, 3},
    {"prec_z", 7, 4}, {"prec_r", 7, 4}, {"prec_h", 7, 4}, {"lut_iz", 5, 6}, {"lut_ir", 5, 6},
    {"lut_ih", 4, 6}, {"copy_o", 7, 8}, {"copy_h", 7, 8}};

// Differs from kGruOps in the reset path: linear_br stands before fc_rh_lbr, whereas kGruOps has
// fc_rh first and linear_r after it.
const SubOp kGruLbrOps[] = {
    {"fc_iz", 1, 1},  {"fc_ir", 1, 1},  {"fc_ih", 1, 1},  {"fc_rz", 1, 2},  {"fc_rr", 1, 2},
    {"linear_br", 2, 5}, {"fc_rh_lbr", 1, 2}, {"add_iz", 3, 3}, {"add_ir", 3, 3},
    {"add_ih", 3, 3}, {"prec_z", 7, 4}, {"prec_r", 7, 4}, {"prec_h", 7, 4}, {"lut_iz", 5, 6},
    {"lut_ir", 5, 6}, {"lut_ih", 4, 6}, {"copy_o", 7, 8}, {"copy_h", 7, 8}};

const SubOp kLayerNormOps[] = {{"mask0", 11, 9}, {"reducemean", 1, 9}, {"resize_0", 8, 9},
                               {"sub", 6, 9},    {"mask1", 11, 9},     {"sqmean", 1, 9},
                               {"sqrt", 9, 9},   {"resize_1", 8, 9},   {"div", 10, 9},
                               {"eltwise", 11, 9}};

const SubOp kSqrtOps[] = {{"sqrt", 9, 9}};

const SubOp kSoftmaxOps[] = {{"max", 17, 9},       {"prepare1", 8, 9}, {"sub", 6, 9},
                             {"exp", 17, 9},       {"reducesum", 17, 9}, {"prepare2", 17, 9},
                             {"div", 10, 9}};

const SubOp kLayoutOps[] = {{"ExpandSurfAlign", 7, 9}, {"TPNCHW", 7, 9},     {"BulbSqueeze", 7, 9},
                            {"BulbInsertSurf", 7, 9},  {"BulbInsertC", 7, 9}, {"TPNative", 7, 9},
                            {"ShrinkSurfAlign", 7, 9}};

const SubOp kMatMul11[] = {{"int8_to_fp16_B", 15, 9}, {"int8_to_fp16_A", 15, 9},
                           {"unpack", 13, 9},         {"transpose", 12, 9},
                           {"transpose_1", 12, 9},    {"conv", 14, 9},
                           {"fp16_to_int8", 15, 9}};

const SubOp kMatMul12[] = {
    {"unpack", 13, 9}, {"transpose", 12, 9}, {"transpose_1", 12, 9}, {"conv", 14, 9}};

const SubOp kMatMul13[] = {{"int8_to_fp16_B", 15, 9}, {"int8_to_fp16_A", 15, 9},
                           {"pack_B", 16, 9},         {"unpack_B", 13, 9},
                           {"unpack_A", 13, 9},       {"transpose", 12, 9},
                           {"transpose_1", 12, 9},    {"conv", 14, 9},
                           {"unpack_out", 13, 9},     {"pack_out", 16, 9},
                           {"fp16_to_int8", 15, 9}};

const SubOp kMatMul14[] = {{"unpack_B", 13, 9},    {"unpack_A", 13, 9}, {"pack_B", 16, 9},
                           {"transpose", 12, 9},   {"transpose_1", 12, 9}, {"conv", 14, 9},
                           {"unpack_out", 13, 9},  {"pack_out", 16, 9}};

// A borrowed view of one of the static tables above; it owns nothing, and the pointer stays valid
// for the whole run.
struct Chain {
  const SubOp* ops;
  size_t count;
};

// N is deduced from the array, so a table can grow without a count to update. A smaller pCount
// selects a prefix; it must not exceed N, which is not checked here.
template <size_t N>
Chain chainOf(const SubOp (&pOps)[N], size_t pCount = N) {
  return Chain{pOps, pCount};
}

/// The sub-operators of a composite kind; none for a kind without a chain.
Chain chainOfKind(int32_t pKind) {
  switch (pKind) {
  case SubGraphManager::kLstm: return chainOf(kLstmOps);
  case SubGraphManager::kGru: return chainOf(kGruOps);
  case SubGraphManager::kGruLinearBeforeReset: return chainOf(kGruLbrOps);
  // Takes the first nine of ten entries and so leaves out the closing "eltwise", which only the
  // affine kind uses. An entry added to the table means revisiting this count.
  case SubGraphManager::kLayerNorm: return chainOf(kLayerNormOps, 9);
  case SubGraphManager::kLayerNormAffine: return chainOf(kLayerNormOps);
  case SubGraphManager::kSqrt: return chainOf(kSqrtOps);
  case SubGraphManager::kSoftmax: return chainOf(kSoftmaxOps);
  case SubGraphManager::kLayoutChain: return chainOf(kLayoutOps);
  case SubGraphManager::kMatMulVectorConverting: return chainOf(kMatMul11);
  case SubGraphManager::kMatMulVectorPlain: return chainOf(kMatMul12);
  case SubGraphManager::kMatMulMatrixConverting: return chainOf(kMatMul13);
  case SubGraphManager::kMatMulMatrixPlain: return chainOf(kMatMul14);
  // The zero count makes initSubGraphMap add nothing, and the map left empty is what
  // initComputeZoneMap and fetchRnnMap test for.
  default: return Chain{nullptr, 0};
  }
}

/// Output 0 of the operator becomes pOutput through a placeholder output.
void wireOutput(onnc::ComputeOperator& pOp, onnc::Value& pOutput) {
  // The operator must arrive without outputs, so that the placeholder lands at index 0. It is a
  // local object and has to be replaced before this function returns, or the operator would keep
  // referring to it.
  onnc::Tensor placeholder;
  pOp.addOutput(placeholder);
  pOp.replaceOutput(0, pOutput);
}

// Null entries are skipped rather than added as empty slots, so an optional input has to come last
// or the ones after it would move up an index.
void wire(onnc::ComputeOperator& pOp, std::initializer_list<onnc::Tensor*> pInputs,
          onnc::Value& pOutput, bool pKeepUses) {
  for (onnc::Tensor* t : pInputs)
    if (t)
      pOp.addInput(*t);
  wireOutput(pOp, pOutput);
  // Unless pKeepUses is set, one use is taken off for each input passed, after the operator has
  // been wired. A tensor given as both operands is therefore handled twice.
  if (!pKeepUses)
    for (onnc::Tensor* t : pInputs)
      if (t)
        removeLastUses(*t, 1);
}

const char* dtypeNameOf(int pKind) {
  switch (pKind) {
  case onnc::Value::kFloat: return "float32";
  case onnc::Value::kInt8: return "int8";
  case onnc::Value::kInt16: return "int16";
  case onnc::Value::kInt32: return "int32";
  case onnc::Value::kFloat16: return "float16";
  // Kinds outside the five above also come out as "int8", so a new kind needs its own case to be
  // named correctly.
  default: return "int8";
  }
}

} // namespace

// Kinds 1 to 3 stop with a fatal error. Another kind without a chain is accepted here with an
// empty map, and fails only once zones are requested.
SubGraphManager::SubGraphManager(int32_t pKind) : kind(pKind) {
  if (pKind >= 1 && pKind <= 3)
    fatal(1, "SubGraphManager: not support yet");
  initSubGraphMap();
}

void SubGraphManager::initSubGraphMap() {
  const Chain chain = chainOfKind(kind);
  for (size_t i = 0; i < chain.count; ++i)
    addSubOp(chain.ops[i].name, chain.ops[i].operation, chain.ops[i].stage);
}

// Fills two containers in step: the map answers lookups by name, while subOpOrder keeps the table
// order that the zone layout follows.
void SubGraphManager::addSubOp(const std::string& pName, int32_t pOperation, int32_t pStage) {
  SubGraphMap.insert({pName, {pOperation, pStage}});
  subOpOrder.push_back(pName);
}

// pSizes needs an entry for every sub-operator of the chain, even one that takes no space; a
// missing name is fatal, while extra names are ignored.
void SubGraphManager::initComputeZoneMap(const std::map<std::string, int32_t>& pSizes) {
  // Looks up the chain for the current kind once more before giving up.
  if (SubGraphMap.empty())
    initSubGraphMap();
  if (SubGraphMap.empty())
    fatal(1, "SubGraphManager: has no SubGraphMap, Cannot init ComputeZoneMap!");
  int32_t offset = 0;
  for (const std::string& name : subOpOrder) {
    auto it = pSizes.find(name);
    if (it == pSizes.end())
      fatal(1, "SubGraphManager: sub_op has no size");
    // Sizes are rounded up to 16 so that each zone starts on a multiple of 16. Sizes 20, 0 and 5
    // become 32, 0 and 16, at offsets 0, 32 and 32, and the next zone would start at 48. A
    // negative size counts as zero and cannot pull the offset back.
    const int32_t aligned = it->second <= 0 ? 0 : alignUp(it->second, 16);
    // insert leaves an existing entry alone, so zones from a first call stay in place if this runs
    // again.
    ComputeZoneMap.insert({name, {offset, aligned}});
    offset += aligned;
  }
  QELV_LOG_D("finish initComputeZoneMap");
}

// Takes the furthest end of any zone instead of adding up sizes. Zones of 32 bytes at 0 and 16
// bytes at 32 give 48; no zones give 0.
int32_t SubGraphManager::getComputeZoneSize() const {
  int32_t size = 0;
  for (const auto& z : ComputeZoneMap)
    size = std::max(size, z.second.first + z.second.second);
  return size;
}

// The new tensor is called base name, underscore, sub-operator name. bindSubTensors rebuilds
// exactly this string to find its patches, so the two must change together. The caller takes
// ownership of the returned pointer.
onnc::Tensor* SubGraphManager::createSubTensor(const onnc::Tensor& pBase, const std::string& pName,
                                               int32_t pKind) const {
  auto zone = ComputeZoneMap.find(pName);
  auto shapes = subOpShapes.find(pName);
  if (zone == ComputeZoneMap.end() || shapes == subOpShapes.end())
    fatal(1, "SubGraphManager: sub_op %s has no compute zone or shape", pName.c_str());
  std::unique_ptr<onnc::Tensor> t(
      new onnc::Tensor(pBase.getName() + "_" + pName, static_cast<onnc::Value::Type>(pKind)));
  // Uses the entry at index 1 of the sub-operator's shapes; at() throws if there is none.
  t->dims = shapes->second.at(1);
  // The buffer address is the base tensor's own, or null when the base has none yet. The offset
  // counts from the start of the zones, without the zone base that bindSubTensors adds.
  t->data->attachBuffer(pBase.data->data ? pBase.data->bytes() : nullptr,
                        static_cast<uint64_t>(zone->second.second),
                        static_cast<uint64_t>(zone->second.first), kCpuMemory, 0);
  // Only the 8-bit and 16-bit integer kinds take scale and zero point from the base; for other
  // kinds the quantization fields stay as constructed.
  if (pKind == onnc::Value::kInt8 || pKind == onnc::Value::kInt16) {
    t->qcoeff = 0;
    t->qmethod = "layer";
    t->quantized = true;
    t->dtype = pKind == onnc::Value::kInt8 ? "int8" : "int16";
    t->zeroPoint = pBase.zeroPoint;
    t->scale = pBase.scale;
  }
  return t.release();
}

void SubGraphManager::bindSubTensors(const std::vector<std::shared_ptr<QELVRegisterTask>>& pTasks,
                                     const onnc::Tensor& pBase) const {
  // The zones occupy the tail of the reserved memory. With reservedSize 4096 and computeZoneSize
  // 48 the base is 4048, and a zone at offset 32 ends up at 4080.
  const int32_t zoneBase = reservedSize - computeZoneSize;
  for (const auto& zone : ComputeZoneMap)
    readdressPatches(pTasks, 0, pBase.getName() + "_" + zone.first, pBase.getName(),
                     zoneBase + zone.second.first);
}

// Tasks before pFirst are left untouched, so a caller can limit the change to tasks it has just
// added.
void readdressPatches(const std::vector<std::shared_ptr<QELVRegisterTask>>& pTasks, size_t pFirst,
                      const std::string& pFrom, const std::string& pTo, int32_t pShift) {
  for (size_t i = pFirst; i < pTasks.size(); ++i) {
    QELVRegisterTask& task = *pTasks[i];
    for (auto& entry : task.patches) {
      PatchRecord& patch = entry.second;
      if (patch.tensorName != pFrom)
        continue;
      // Once renamed, a patch no longer matches pFrom, so repeating the call with the same two
      // different names does not shift it twice.
      patch.tensorName = pTo;
      // A negative shift asks for the rename alone. Zero is a real shift and still rewrites the
      // register below.
      if (pShift < 0)
        continue;
      patch.value += pShift;
      const uint16_t reg = static_cast<uint16_t>(patch.reg);
      // The task holds the address both in the patch and in its register list; the two are brought
      // back into agreement here.
      task.registers[reg] = RegEntry{0, reg, static_cast<uint32_t>(patch.value)};
    }
  }
}

// Builds a temporary manager and returns a copy of its map. Any kind with a chain is accepted, not
// just the recurrent ones; a kind without one is fatal.
SubGraphManager::OpMap fetchRnnMap(int32_t pKind) {
  SubGraphManager manager(pKind);
  if (manager.SubGraphMap.empty())
    fatal(1, "cannot fetch RNN Map");
  return manager.SubGraphMap;
}

// Carries over quantization fields only; dimensions, name and data of the target are left to the
// caller.
void copyQuantInfo(const onnc::Tensor& pSource, onnc::Tensor& pTarget) {
  pTarget.min = pSource.min;
  pTarget.max = pSource.max;
  pTarget.qcoeff = pSource.qcoeff;
  pTarget.qmethod = pSource.qmethod;
  pTarget.quantized = pSource.quantized;
  pTarget.dtype = pSource.dtype;
  pTarget.scale = pSource.scale;
  pTarget.zeroPoint = pSource.zeroPoint;
}

void aliasTensor(const onnc::Tensor& pSource, onnc::Tensor& pTarget) {
  const QELVTensor& src = *pSource.data;
  // If both tensors share one data object, attaching a buffer would alter the source as well, so
  // the target first gets an object of its own.
  if (pTarget.data == pSource.data || !pTarget.data)
    pTarget.data = std::make_shared<QELVTensor>();
  pTarget.data->attachBuffer(src.data ? const_cast<uint8_t*>(src.bytes()) : nullptr, src.size, 0,
                             kCpuMemory, 0);
  pTarget.dims = pSource.dims;
  // Register patches refer to tensors by name, so from here on patches made for the target name
  // the source.
  pTarget.setName(pSource.getName());
  copyQuantInfo(pSource, pTarget);
}

void setupSubExp(onnc::Exp& pOp, onnc::Tensor& pX, onnc::Value& pOutput, bool pKeepUses) {
  wire(pOp, {&pX}, pOutput, pKeepUses);
}
void setupSubTanh(onnc::Tanh& pOp, onnc::Tensor& pX, onnc::Value& pOutput, bool pKeepUses) {
  wire(pOp, {&pX}, pOutput, pKeepUses);
}
void setupSubSigmoid(onnc::Sigmoid& pOp, onnc::Tensor& pX, onnc::Value& pOutput, bool pKeepUses) {
  wire(pOp, {&pX}, pOutput, pKeepUses);
}
void setupSubAdd(onnc::Add& pOp, onnc::Tensor& pA, onnc::Tensor& pB, onnc::Value& pOutput,
                 bool pKeepUses) {
  wire(pOp, {&pA, &pB}, pOutput, pKeepUses);
}
// Operand order matters, here and in setupSubDiv: pA is input 0, the value subtracted from or
// divided.
void setupSubSub(onnc::Sub& pOp, onnc::Tensor& pA, onnc::Tensor& pB, onnc::Value& pOutput,
                 bool pKeepUses) {
  wire(pOp, {&pA, &pB}, pOutput, pKeepUses);
}
void setupSubMul(onnc::Mul& pOp, onnc::Tensor& pA, onnc::Tensor& pB, onnc::Value& pOutput,
                 bool pKeepUses) {
  wire(pOp, {&pA, &pB}, pOutput, pKeepUses);
}
void setupSubDiv(onnc::Div& pOp, onnc::Tensor& pA, onnc::Tensor& pB, onnc::Value& pOutput,
                 bool pKeepUses) {
  wire(pOp, {&pA, &pB}, pOutput, pKeepUses);
}
// pConstant may be null; being last, its absence leaves data and pads at inputs 0 and 1.
void setupSubPad(onnc::Pad& pOp, onnc::Tensor& pData, onnc::Tensor& pPads,
                 onnc::Tensor* pConstant, onnc::Value& pOutput, bool pKeepUses) {
  wire(pOp, {&pData, &pPads, pConstant}, pOutput, pKeepUses);
}
// The type attributes are derived from the two tensors' kinds, so both kinds must be final before
// this call.
void setupSubDataConvert(onnc::cxDataConvert& pOp, onnc::Tensor& pX, onnc::Tensor& pOutput,
                         bool pKeepUses) {
  wire(pOp, {&pX}, pOutput, pKeepUses);
  pOp.input_type = std::string(dtypeNameOf(pX.kind()));
  pOp.output_type = std::string(dtypeNameOf(pOutput.kind()));
}
// pB is the optional bias and may be null, in which case the operator has just two inputs.
void setupSubConvWithAttrs(onnc::Conv& pOp, onnc::Tensor& pX, onnc::Tensor& pW,
                           onnc::Value& pOutput, onnc::Tensor* pB, bool pKeepUses,
                           int64_t pGroup, const std::vector<int64_t>& pKernel,
                           const std::vector<int64_t>& pStrides,
                           const std::vector<int64_t>& pDilations,
                           const std::vector<int64_t>& pPads) {
  pOp.group = pGroup;
  pOp.kernel_shape = pKernel;
  pOp.strides = pStrides;
  pOp.dilations = pDilations;
  pOp.pads = pPads;
  wire(pOp, {&pX, &pW, pB}, pOutput, pKeepUses);
}
// A 1x1 kernel with unit strides and no padding keeps height and width, so only channels are
// combined.
void setupSubConv(onnc::Conv& pOp, onnc::Tensor& pX, onnc::Tensor& pW, onnc::Value& pOutput,
                  onnc::Tensor* pB, bool pKeepUses) {
  setupSubConvWithAttrs(pOp, pX, pW, pOutput, pB, pKeepUses, 1, {1, 1}, {1, 1}, {1, 1},
                        {0, 0, 0, 0});
}

} // namespace qelv
