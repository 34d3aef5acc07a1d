//===- OutputConversion.cpp - NPU tasks that convert a model's outputs ----===//
//
// Register fields are written through the task's field operations, which
// place each field where the task's generation has it. Where two
// generations' forms of one field carry two names (the "_lite" and "_t3"
// forms), both are written: each generation defines only its own.
//
//===----------------------------------------------------------------------===//
#include <qelv/simruntime/OutputConversion.h>

#include <qelv/Fatal.h>
#include <qelv/Float16.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVJob.h>
#include <qelv/QELVModel.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetType.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/regtask/ConversionFields.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qelv {

namespace {

/// The stage code the cast and unpack programs write into 0x400C bits 1-3
/// (the element-wise conversion stage).
const uint32_t kCastStageCode = 2;
/// The element-wise unit's add operation (0x4040 and 0x4060 bits 2-3).
const uint32_t kAluAdd = 2;
/// Units one unpack task moves.
const int32_t kUnpackUnits = 8;
// Element type given to the tensors that hold a task's register commands.
const uint8_t kUint64 = 13;

bool isLite(const QELVHwConfig& pConfig) { return pConfig.target_type == kTargetLite; }

// alignUp(5, 4) is 8. A unit of 0 or 1 leaves the value unchanged, which also avoids a division by
// zero.
int32_t alignUp(int32_t pValue, int32_t pUnit) {
  return pUnit > 1 ? (pValue + pUnit - 1) / pUnit * pUnit : pValue;
}

// A missing dimension counts as 1, so short shapes can go through the four- and five-dimensional
// formulas.
int32_t at(const std::vector<int32_t>& pDims, size_t pIndex) {
  return pIndex < pDims.size() ? pDims[pIndex] : 1;
}

/// Elements of one type per alignment unit (a 4-byte type counts 2 bytes'
/// worth on Lite).
int32_t channelGroup(const QELVHwConfig& pConfig, int32_t pBytes) {
  // With atom_bits 128, one-byte types give 16, two-byte types 8 and four-byte types 4, or 8 on
  // Lite. The result is at least 1, so callers may divide by it.
  if (pBytes <= 0)
    return 1;
  if (isLite(pConfig) && pBytes == 4)
    return pConfig.atom_bits / 16;
  return std::max(1, pConfig.atom_bits / 8 / pBytes);
}

/// W × H of a cube, rounded up to the line-stride granule when above 1.
int32_t surfaceOf(const QELVHwConfig& pConfig, int32_t pPixels) {
  // With surface_align 4, nine pixels give 12 while a single pixel stays 1.
  return pPixels >= 2 ? alignUp(pPixels, pConfig.surface_align) : pPixels;
}

/// The pixels a cast task's cube covers: its rounded width times its height.
int32_t cubePixels(const QELVHwConfig& pConfig, QELVRegisterTask& pTask) {
  // Reads the size back from the task, where it is stored minus one, so fillCastTaskBase must have
  // run before. A 3 × 3 cube with surface_align 4 covers 4 * 3 = 12 pixels.
  const int32_t w = static_cast<int32_t>(pTask.getReg4030Bits0_13()) + 1;
  const int32_t h = static_cast<int32_t>(pTask.getReg4034Bits0_13()) + 1;
  return (w > 1 ? alignUp(w, pConfig.surface_align) : w) * h;
}

// One scale and one zero point serve the whole tensor. The defaults 1 and 0 make a tensor without
// quantization parameters pass through the formulas unchanged.
float firstScale(const QELVTensor& pTensor) {
  return pTensor.scales.empty() ? 1.0f : pTensor.scales.front();
}
int32_t firstZeroPoint(const QELVTensor& pTensor) {
  return pTensor.zeroPoints.empty() ? 0 : pTensor.zeroPoints.front();
}

// memcpy takes the bit pattern without breaking the aliasing rules: 1.0f gives 0x3F800000.
uint32_t floatBits(float pValue) {
  uint32_t bits;
  std::memcpy(&bits, &pValue, sizeof(bits));
  return bits;
}

// Fields with two names.
void setAluBypass(QELVRegisterTask& pTask, uint32_t pBit1, uint32_t pBit4) {
  pTask.setReg4040Bits1_1_lite(pBit1);
  pTask.setReg4040Bits1_1(pBit1);
  pTask.setReg4040Bits4_1_lite(pBit4);
  pTask.setReg4040Bits4_1(pBit4);
}
void setAluOperand(QELVRegisterTask& pTask, uint32_t pValue) {
  pTask.setReg4044Bits0_32_lite(pValue);
  pTask.setReg4044Bits0_32(pValue);
}
void setMultiplier(QELVRegisterTask& pTask, uint32_t pBypass, uint32_t pMultiplier) {
  pTask.setReg4048Bits0_1_lite(pBypass);
  pTask.setReg4048Bits0_1(pBypass);
  pTask.setReg4048Bits16_16_lite(pMultiplier);
  pTask.setReg4048Bits16_16(pMultiplier);
}
void setMultiplierShift(QELVRegisterTask& pTask, uint32_t pShift) {
  pTask.setReg4048Bits8_6_lite(pShift);
  pTask.setReg4048Bits8_6(pShift);
}
void setOutputShift(QELVRegisterTask& pTask, uint32_t pShift) {
  pTask.setReg4010Bits4_6(pShift);
  pTask.setReg4010Bits4_6_t3(pShift);
}
void setAluBit8(QELVRegisterTask& pTask, uint32_t pValue) {
  pTask.setReg4040Bits8_1(pValue);
  pTask.setReg4040Bits8_1_t3(pValue);
}

/// The second stage adds the cast tensor's zero point (pZeroPoint as written).
void setZeroPointStage(QELVRegisterTask& pTask, uint32_t pZeroPoint) {
  // The register takes the bits as they are: fillCastScaleTask passes an integer when the stage
  // works on integers and the bits of a float when it works on floats.
  pTask.setReg4060Bits0_1(0);
  pTask.setReg4060Bits1_1(0);
  pTask.setReg4060Bits8_1(0);
  pTask.setReg4060Bits2_2(kAluAdd);
  pTask.setReg4064Bits0_32(pZeroPoint);
}

/// Replaces output pFrom by pTo in a list of tensor indexes.
void replaceIndex(std::vector<int32_t>& pList, int32_t pFrom, int32_t pTo) {
  std::replace(pList.begin(), pList.end(), pFrom, pTo);
}

/// Resolves the task's address patches whose tensor pTable names; with
/// pLogMissing every other patch is logged as unresolved.
void resolvePatches(QELVRegisterTask& pTask, const TensorNameTable& pTable, bool pLogMissing) {
  // Names become indexes into the graph's tensor list. A name not in the table leaves its patch as
  // it was.
  for (auto& patch : pTask.patches) {
    auto hit = pTable.find(patch.second.tensorName);
    if (hit != pTable.end())
      patch.second.tensorIndex = hit->second;
    else if (pLogMissing)
      QELV_LOG_E("failed to find tensor: %s for address informations!",
                 qelv::quoted(patch.second.tensorName).c_str());
  }
}

[[noreturn]] void sizeENotSupported(int32_t pValue) {
  fatal(1, "config size_e: %d, NPU not support!", pValue);
}

// The result is the quotient minus one, limited to 0 through 7. Groups of 16 and 4 give 3; groups
// of 4 and 16 give a quotient of 0, which is raised to 0 instead of -1. A quotient above 8 ends
// the program, as does a group of 0.
int32_t sizeEOfGroups(int32_t pInputGroup, int32_t pOutputGroup) {
  if (pInputGroup <= 0 || pOutputGroup <= 0)
    fatal(1, "config size_e: no element group for these bit widths, NPU not support!");
  const int32_t quotient = pInputGroup / pOutputGroup;
  if (quotient > 8)
    sizeENotSupported(quotient - 1);
  return std::max(quotient - 1, 0);
}

/// Bytes of an output of pBits bits as the surface factor counts them.
int32_t outputBytes(const QELVHwConfig& pConfig, int32_t pBits) {
  // Lite counts a 32-bit output as two bytes, in line with channelGroup.
  return pBits == 32 && isLite(pConfig) ? 2 : pBits / 8;
}

} // namespace

// ------------------------------------------------------------------ modes

void convertModeOfBits(const QELVHwConfig& pConfig, int32_t pInputBits, int32_t pOutputBits,
                       int32_t& pMode) {
  // Equal widths give 2 on any target. For other widths pMode is written only on Lite; elsewhere
  // it keeps the caller's value, so it must be initialised before the call.
  if (pInputBits == pOutputBits) {
    pMode = 2;
    return;
  }
  if (!isLite(pConfig))
    return;
  // On Lite, 8 to 32 and 16 to 32 give 5, 8 to 16 gives 4, 32 to 16 gives 1, and the remaining
  // narrowings such as 16 to 8 give 0. Modes 0, 1 and 5 change strides or channel counts in the
  // cast tasks below.
  if (pInputBits < pOutputBits)
    pMode = pOutputBits == 32 ? 5 : 4;
  else if (pInputBits == 32 && pOutputBits == 16)
    pMode = 1;
  else
    pMode = 0;
}

void getConvertMode(const QELVHwConfig& pConfig, int32_t pInputCode, int32_t pOutputCode,
                    int32_t& pMode) {
  convertModeOfBits(pConfig, pConfig.getPrecisionInfoByCode(pInputCode).bits,
                    pConfig.getPrecisionInfoByCode(pOutputCode).bits, pMode);
}

// Takes the input and output precision from the task's own fields, so these must be set first.
void getTaskConvertMode(const QELVHwConfig& pConfig, QELVRegisterTask& pTask, int32_t& pMode) {
  getConvertMode(pConfig, static_cast<int32_t>(pTask.getReg4010Bits26_3()),
                 static_cast<int32_t>(pTask.getReg4010Bits29_3()), pMode);
}

// ------------------------------------------------------------------ selection

bool needsOutputCast(const TensorList& pTensors, const QELVOperator& pOp, int32_t pIndex,
                     int8_t pType) {
  // Comes first, so an index this operator does not produce is turned down before the index is
  // checked or the tensor looked up.
  if (std::find(pOp.outputs.begin(), pOp.outputs.end(), pIndex) == pOp.outputs.end())
    return false;
  if (pOp.executionTarget != kRunOnNpu)
    return false;
  if (pIndex < 0)
    throw std::out_of_range("output tensor index " + std::to_string(pIndex));
  const QELVTensor& t = *pTensors.at(static_cast<size_t>(pIndex));
  // An output that was converted is replaced by one in NHWC layout, so it would not be picked a
  // second time.
  return t.layout == kLayoutNC1HWC2 && t.elemType != static_cast<uint8_t>(pType);
}

int32_t QELVJob::convertOutputs(const SubGraphList& pSubGraphs, const std::string& pTarget,
                                int32_t pType) {
  for (const auto& graph : pSubGraphs) {
    if (!graph)
      continue;
    // The operator list grows no entries here, but outputs are redirected as
    // they are converted: walk a copy of the output list.
    for (const auto& op : graph->operators) {
      // The copy is taken anew for each operator and so sees the outputs that earlier operators
      // had replaced.
      const std::vector<int32_t> outputs = graph->outputs;
      for (int32_t n : outputs)
        if (op && needsOutputCast(graph->tensors, *op, n, static_cast<int8_t>(pType)))
          addOutputConversion(*graph, *op, n, pTarget, pType);
    }
  }
  return 0;
}

void addOutputConversion(QELVSubGraph& pGraph, QELVOperator& pOp, int32_t pIndex,
                         const std::string& pTarget, int32_t pType) {
  const QELVHwConfig config(pTarget);
  TensorNameTable table;
  // A shared pointer held by value: the push_back calls below may move the list's storage, and a
  // reference into it would dangle.
  const std::shared_ptr<QELVTensor> source = pGraph.tensors.at(static_cast<size_t>(pIndex));
  auto cast = std::make_shared<QELVTensor>();
  auto unpacked = std::make_shared<QELVTensor>();
  makeCastTensor(*source, *cast, config, pType);
  makeUnpackTensor(*source, *unpacked);
  // Taken before the tensors are added: the cast tensor gets index k, the unpacked one k + 1. The
  // command tensors that appendTaskCommands adds come after them and do not shift these numbers.
  const int32_t k = static_cast<int32_t>(pGraph.tensors.size());
  pGraph.tensors.push_back(cast);
  pGraph.tensors.push_back(unpacked);

  // The graph's outputs, the operator's outputs and the inputs of the output operators must agree;
  // a list left out would still refer to the source tensor.
  replaceIndex(pGraph.outputs, pIndex, k + 1);
  replaceIndex(pOp.outputs, pIndex, k + 1);
  for (const auto& op : pGraph.operators)
    if (op && op->type == "OutputOperator")
      replaceIndex(op->inputs, pIndex, k + 1);

  // The tasks refer to tensors by name, and this table turns those names into indexes. It has to
  // be filled before the tasks are added, as each new task is resolved when its commands are
  // stored.
  table[source->name] = pIndex;
  table[cast->name] = k;
  table[unpacked->name] = k + 1;
  addCastTasks(pGraph, pOp, config, *source, *cast, table);
  addUnpackTasks(pGraph, pOp, config, *source, *unpacked, table);
}

// ------------------------------------------------------------------ tensors

void deriveTensor(const QELVTensor& pSource, QELVTensor& pDest, int32_t pSize,
                  const std::string& pSuffix) {
  // Copies what does not depend on shape or type. The caller sets layout, dims and elemType
  // itself. The suffix keeps the name distinct from the source's, which the name table needs.
  pDest.name = pSource.name + pSuffix;
  pDest.category = pSource.category;
  pDest.attr2 = pSource.attr2;
  pDest.attr3 = pSource.attr3;
  pDest.floatList1 = pSource.floatList1;
  pDest.floatList2 = pSource.floatList2;
  pDest.scales = pSource.scales;
  pDest.zeroPoints = pSource.zeroPoints;
  pDest.npuByteSize = pSize;
  pDest.placementOffset = pSource.placementOffset;
  // Host memory, or device memory (none on the host: the record stays
  // without a buffer, as for any other memory kind).
  if (pSource.memKind == kCpuMemory || pSource.memKind == kNpuMemory)
    pDest.allocate(static_cast<uint64_t>(std::max(pSize, 0)), pSource.memKind, 0);
}

void makeUnpackTensor(const QELVTensor& pSource, QELVTensor& pDest) {
  const std::vector<int32_t>& o = pSource.preLayoutDims;
  std::vector<int32_t> nhwc = o;
  // Turns N, C, H, W into N, H, W, C: {1, 3, 224, 224} becomes {1, 224, 224, 3}. Shapes of fewer
  // than four dimensions are kept.
  if (o.size() >= 4)
    nhwc = {o[0], o[2], o[3], o[1]};
  pDest.layout = kLayoutNHWC;
  pDest.dims = nhwc;
  pDest.preLayoutDims = nhwc;
  pDest.elemType = pSource.elemType;
  deriveTensor(pSource, pDest, pSource.npuByteSize, "_unpack");
}

void makeCastTensor(const QELVTensor& pSource, QELVTensor& pDest, const QELVHwConfig& pConfig,
                    int32_t pType) {
  const int32_t e = getDtypeBytes(pType);
  const int32_t g = channelGroup(pConfig, e);
  const std::vector<int32_t>& d = pSource.dims;
  const std::vector<int32_t>& o = pSource.preLayoutDims;
  // Regroups the channels for the new element size. With atom_bits 128, an int8 source of {1, 2,
  // H, W, 16} holds 32 channels; for a two-byte type g is 8, which gives {1, 4, H, W, 8}. The
  // height comes from the shape before the layout change.
  pDest.dims = {at(d, 0), at(d, 1) * at(d, 4) / g, at(o, 2), at(d, 3), g};
  pDest.layout = pSource.layout;
  pDest.preLayoutDims = o;
  pDest.elemType = static_cast<uint8_t>(pType);
  // Counts the padded dimensions, so the buffer also has room for the channels that fill up the
  // last group.
  int64_t elements = 1;
  for (int32_t v : pDest.dims)
    elements *= v;
  deriveTensor(pSource, pDest, static_cast<int32_t>(e * elements), "_cast");
}

// ------------------------------------------------------------------ commands

int32_t appendTaskCommands(QELVSubGraph& pGraph, QELVRegisterTask& pTask,
                           const TensorNameTable& pTable) {
  auto words = std::make_shared<QELVTensor>();
  words->elemType = kUint64;
  words->category = kCategoryRegCmd;
  std::vector<RegEntry> entries;
  // The commands are copied at this moment, so the task's fields must be final: a field set later
  // would not reach the stored words.
  pTask.emitRegCommands(entries);
  const uint64_t bytes = entries.size() * sizeof(RegEntry);
  // A task without commands skips the allocation and the copy.
  if (words->capacity < bytes && words->allocate(bytes, kCpuMemory, 0) != 0)
    fatal(1, "failed to hold the register commands of task %s", pTask.name.c_str());
  words->size = bytes;
  if (bytes)
    std::memcpy(words->bytes(), entries.data(), bytes);
  // Links the task to its commands by the index the tensor is about to get, hence set before the
  // push_back.
  pTask.auxWord0 = static_cast<uint32_t>(pGraph.tensors.size());
  pGraph.tensors.push_back(words);

  // Missing names are logged here because a new task refers to tensors of the table.
  resolvePatches(pTask, pTable, true);
  return 0;
}

// ------------------------------------------------------------------ unpack

void addUnpackTasks(QELVSubGraph& pGraph, QELVOperator& pOp, const QELVHwConfig& pConfig,
                    const QELVTensor& pSource, const QELVTensor& pUnpacked,
                    const TensorNameTable& pTable) {
  if (pSource.layout != kLayoutNC1HWC2 || pSource.dims.size() != 5)
    fatal(1,
          "Meet invalid src tensor layout for unpack RT: src tensor layout = %d, dimension size = "
          "%d!",
          pSource.layout, static_cast<int>(pSource.dims.size()));
  const std::vector<int32_t>& o = pSource.preLayoutDims;
  if (o.size() < 2)
    fatal(1, "Meet invalid src tensor shape for unpack RT: src tensor origin dimention size = %d !",
          static_cast<int>(o.size()));
  const int32_t W = pSource.dims[3], H = pSource.dims[2];
  // Five-dimensional shapes have their channels at index 2, the others at index 1.
  const int32_t c = o.size() == 5 ? o[2] : o[1];
  const int32_t wa = std::max(pSource.widthAlign, 1), pa = std::max(pSource.planeAlign, 1);
  // The width is rounded up to wa, and the pixels then to whole blocks of pa. W = 5, H = 3, wa = 4
  // and pa = 16 give 8 * 3 = 24 pixels, so planes is (16 + 24 - 1) / 16 = 2 and total is 32.
  const int32_t planes = (pa + wa * ((W + wa - 1) / wa) * H - 1) / pa;
  const int32_t total = pa * planes;
  // Channels counted in 16-bit units, as the task is programmed for int16 whatever the element
  // type: three float32 channels count as 6.
  const int32_t b = c * getDtypeBytes(pSource.elemType) / 2;
  const int32_t count = (total + kUnpackUnits - 1) / kUnpackUnits;
  for (int32_t i = 0; i < count; ++i) {
    // The last task takes the remainder: a total of 20 is moved as 8, 8 and 4. Without a remainder
    // it is a full one.
    const int32_t units = i + 1 == count && total % kUnpackUnits ? total % kUnpackUnits
                                                                  : kUnpackUnits;
    std::shared_ptr<QELVRegisterTask> task = pConfig.createRegisterTask();
    if (!task)
      return;
    fillUnpackTask(pConfig, *task, pSource, pUnpacked, units, b, total, i);
    pOp.regTasks.push_back(task);
    appendTaskCommands(pGraph, *task, pTable);
  }
}

void fillUnpackTask(const QELVHwConfig& pConfig, QELVRegisterTask& pTask, const QELVTensor& pSource,
                    const QELVTensor& pDest, int32_t pUnits, int32_t pChannels, int32_t pTotal,
                    int32_t pIndex) {
  const QELVHwPrecisionInfo p = pConfig.getPrecisionInfo(5); // int16
  const int32_t e16 = 2;
  // The number of 16-bit values in one atom, 8 for atom_bits 128.
  const int32_t f = pConfig.atom_bits / 16;
  QELVRegisterTask& t = pTask;
  enableConversionBlocks(t);
  t.setReg4008Bits0_1(1);
  t.setReg5008Bits0_1(1);
  t.setReg400CBits0_1(1);
  t.setReg5044Bits0_1(1);
  t.setReg400CBits1_3(kCastStageCode);
  t.setReg400CBits30_1(1);
  t.setReg4010Bits26_3(static_cast<uint32_t>(p.prec_code));
  t.setReg4010Bits29_3(static_cast<uint32_t>(p.prec_code));
  t.setReg5044Bits15_3(static_cast<uint32_t>(p.prec_code));
  t.setReg4010Bits0_2(static_cast<uint32_t>(p.stage_code));
  t.setReg5044Bits5_2(static_cast<uint32_t>(p.stage_code));
  t.setReg5010Bits0_13(0);
  t.setReg4034Bits0_13(0);
  // Sizes are stored minus one, so eight units are written as 7; the zeros above stand for a
  // single row in the same way.
  const uint32_t units = static_cast<uint32_t>(pUnits - 1);
  t.setReg500CBits0_13(units);
  t.setReg4030Bits0_13(units);
  const uint32_t channels = static_cast<uint32_t>(pChannels - 1);
  t.setReg5014Bits0_13(channels);
  t.setReg403CBits0_13(channels);
  t.setReg403CBits16_13(channels);
  // The units of the surface that this task leaves out: a total of 20 with 8 units moved gives 12.
  t.setReg504CBits3_29(static_cast<uint32_t>(pTotal - pUnits));
  t.setReg4024Bits3_29(static_cast<uint32_t>(f ? pChannels / f : 0));
  setSurfaceFactor(t, units);
  // Task i starts at unit 8 i, also when it is the shorter last one.
  const int32_t first = kUnpackUnits * pIndex;
  // Byte offsets: the source advances by one atom per unit, the destination by one pixel's
  // channels. With f = 8 and 6 channels, task 2 starts at unit 16, which is byte 16 * 8 * 2 = 256
  // in the source and 16 * 6 * 2 = 192 in the destination.
  t.setReg5018TensorAddress(pSource.name, static_cast<uint32_t>(first * f * e16));
  t.setReg4020TensorAddress(pDest.name, static_cast<uint32_t>(first * pChannels * e16));
}

// ------------------------------------------------------------------ cast

int32_t computeSizeE(const QELVHwConfig& pConfig, int32_t pInputBits, int32_t pOutputBits) {
  // Compares how many elements of either type fit an atom. With atom_bits 128, 8 to 32 bits gives
  // 16 / 4 and so 3; on Lite it is 16 / 8 and so 1. Narrowing gives 0. Widths below 8 bits have no
  // group and end in a fatal error.
  const int32_t i = pInputBits / 8, o = outputBytes(pConfig, pOutputBits);
  const int32_t A = pConfig.atom_bits;
  const int32_t e = i <= 0 ? 0 : isLite(pConfig) && i == 4 ? A / 16 : A / 8 / i;
  const int32_t d = o <= 0 ? 0 : A / 8 / o;
  return sizeEOfGroups(e, d);
}

int32_t computeSizeEFromConfig(const QELVHwConfig& pConfig, int32_t pInputBits,
                               int32_t pOutputBits, int32_t pMode) {
  // Differs from computeSizeE in taking the input group from the configuration: the dw_atomic
  // values when pMode is not 0, the atomic_k values otherwise. Any input width other than 8 uses
  // the 16-bit entry.
  const bool narrow = pInputBits == 8;
  const int32_t group = pMode ? (narrow ? pConfig.dw_atomic_8 : pConfig.dw_atomic_16)
                              : (narrow ? pConfig.atomic_k_8 : pConfig.atomic_k_16);
  const int32_t o = outputBytes(pConfig, pOutputBits);
  return sizeEOfGroups(group, o <= 0 ? 0 : pConfig.atom_bits / 8 / o);
}

void setTaskSizeE(const CastContext& pContext, QELVRegisterTask& pTask) {
  const uint32_t r =
      static_cast<uint32_t>(computeSizeE(*pContext.config, pContext.source.bits, pContext.cast.bits));
  setSurfaceFactor(pTask, r);
}

// Works on the values already in the task, so it belongs after fillCastTaskBase and must run once:
// a second call would double them again.
void doubleOutputStrides(QELVRegisterTask& pTask) {
  pTask.setReg504CBits3_29(2 * pTask.getReg504CBits3_29());
  pTask.setReg5048Bits19_13(2 * pTask.getReg5048Bits19_13());
}

void fillCastTaskBase(const CastContext& pContext, QELVRegisterTask& pTask, const QELVTensor& pTensor,
                      int32_t pChannels) {
  const QELVHwConfig& config = *pContext.config;
  const std::vector<int32_t>& o = pTensor.preLayoutDims;
  // The size is that of the shape before the layout change. pChannels of 0 means that the channel
  // count is taken from there too.
  const int32_t W = at(o, 3), H = at(o, 2), C = pChannels ? pChannels : at(o, 1);
  const QELVHwPrecisionInfo info = config.getPrecisionInfo(pTensor.elemType);
  QELVRegisterTask& t = pTask;
  enableConversionBlocks(t);
  t.setReg400CBits0_1(1);
  t.setReg5008Bits0_1(1);
  t.setReg4030Bits0_13(static_cast<uint32_t>(W - 1));
  t.setReg4034Bits0_13(static_cast<uint32_t>(H - 1));
  // The first field has the channels rounded up to whole groups, the second the true count, both
  // minus one. With groups of 8, 12 channels are written as 15 and 11.
  t.setReg403CBits0_13(
      static_cast<uint32_t>(alignUp(C, channelGroup(config, info.bytes)) - 1));
  t.setReg403CBits16_13(static_cast<uint32_t>(C - 1));
  t.setReg4024Bits3_29(static_cast<uint32_t>(surfaceOf(config, W * H)));
  t.setReg400CBits1_3(kCastStageCode);
  // Input and output precision both start as the tensor's own type; fillCastConvertTask overwrites
  // them where the types differ.
  t.setReg4010Bits26_3(static_cast<uint32_t>(info.prec_code));
  t.setReg4010Bits0_2(static_cast<uint32_t>(info.stage_code));
  t.setReg4010Bits29_3(static_cast<uint32_t>(info.prec_code));
  setSurfaceFactor(t, 0);
  writeCubeAsRead(t);
  // The padding between the pixels and the rounded surface: nine pixels in a surface of 12 leave
  // 3. It reads back the stride set above, so that one must come first.
  t.setReg504CBits3_29(t.getReg4024Bits3_29() - static_cast<uint32_t>(W * H));
  // Offset 0 is preliminary; the callers set the address again with the offset of their batch
  // item.
  t.setReg5018TensorAddress(pTensor.name, 0);
  writePrecisionAsComputed(t);
}

void fillCastScaleTask(const CastContext& pContext, QELVRegisterTask& pTask,
                       const QELVTensor& pTarget, const QELVTensor& pSource,
                       const QELVTensor& pCast, int32_t pBatch) {
  const QELVHwConfig& config = *pContext.config;
  const QELVHwPrecisionInfo out = config.getPrecisionInfo(pTarget.elemType);
  int32_t channels = at(pTarget.dims, 1) * at(pTarget.dims, 4);
  // In mode 0 whole channel groups are processed, and the batch offset below must count the
  // filled-up channels as well.
  if (pContext.convertMode == 0)
    channels = alignUp(channels, channelGroup(config, out.bytes));
  fillCastTaskBase(pContext, pTask, pTarget, channels);
  QELVRegisterTask& t = pTask;
  // Elements of one batch item. cubePixels reads the size fields, so this can only follow
  // fillCastTaskBase.
  const int32_t count = channels * cubePixels(config, t);
  if (out.bits == 32 && isLite(config)) {
    // The doubled strides must be in place before the next register is computed from them.
    doubleOutputStrides(t);
    doubleSurfaceStrides(t);
    t.setReg40C0Bits3_29((t.getReg4050Bits2_3() + 1) * t.getReg4024Bits3_29());
  }
  t.setReg4008Bits0_1(1);
  const int32_t e =
      config.getPrecisionInfoByCode(static_cast<int32_t>(t.getReg4010Bits29_3())).bytes;
  // Batch items lie one after another: 16 channels, 12 pixels and two-byte elements make 384
  // bytes, so item 2 starts at 768. Both addresses get the same offset in pTarget, so the scaling
  // is done in place.
  const uint32_t offset = static_cast<uint32_t>(count * e * pBatch);
  t.setReg4020TensorAddress(pTarget.name, offset);
  t.setReg5018TensorAddress(pTarget.name, offset);

  const bool intIn = config.isIntPrecision(pContext.source.stage_code);
  const bool intOut = config.isIntPrecision(pContext.cast.stage_code);
  // An integer source was converted before this task, so pTarget is the cast tensor and the
  // operands take its format: integers for an integer cast type, floats otherwise.
  if (intIn) {
    t.setReg4040Bits0_1(0);
    setAluBypass(t, 0, 0);
    setAluBit8(t, 0);
    t.setReg4040Bits2_2(kAluAdd);
    if (intOut) {
      int16_t multiplier = 0;
      int32_t shift = 0;
      // Computes (x - source zero point) * source scale / cast scale + cast zero point. With
      // scales 0.5 and 0.25 and zero points 3 and 10, x = 7 gives 4 * 2 + 10 = 18. The ratio goes
      // in as a 16-bit multiplier and a shift.
      floatToFixed16(multiplier, shift, firstScale(pSource) / firstScale(pCast));
      // The shift fields are six bits wide; a negative shift is kept as its low six bits, so -1
      // becomes 63.
      const uint32_t s = static_cast<uint32_t>(shift) & 0x3Fu;
      setAluOperand(t, static_cast<uint32_t>(-firstZeroPoint(pSource)));
      setMultiplier(t, 0, static_cast<uint16_t>(multiplier));
      setMultiplierShift(t, s);
      setOutputShift(t, s);
      setZeroPointStage(t, static_cast<uint32_t>(firstZeroPoint(pCast)));
    } else {
      // Dequantizes: (x - zero point) * scale. The operand is given as 32-bit float bits, the
      // multiplier as a half float.
      setAluOperand(t, floatBits(static_cast<float>(-firstZeroPoint(pSource))));
      setMultiplier(t, 0, floatToHalfBits(firstScale(pSource)));
    }
  } else if (intOut) {
    t.setReg4040Bits0_1(0);
    t.setReg4040Bits4_1_lite(0);
    t.setReg4040Bits4_1(0);
    // Quantizes before the conversion to integer, so the values are still floats: x / scale + zero
    // point. With scale 0.5 and zero point 3, 2.0 becomes 7.0. Both shifts are cleared because the
    // multiplier is a float.
    setMultiplier(t, 0, floatToHalfBits(1.0f / firstScale(pCast)));
    setMultiplierShift(t, 0);
    setOutputShift(t, 0);
    setZeroPointStage(t, floatBits(static_cast<float>(firstZeroPoint(pCast))));
  }
}

void fillCastOutput(const CastContext& pContext, QELVRegisterTask& pTask, const QELVTensor& pTensor) {
  setTaskSizeE(pContext, pTask);
  // Off Lite the surface factor is the one setting a narrowing needs here; the fields below belong
  // to Lite.
  if (!isLite(*pContext.config))
    return;
  QELVRegisterTask& t = pTask;
  if (pContext.convertMode == 0) {
    t.setReg4070Bits6_1(1);
    t.setReg5034Bits0_1(0);
    t.setReg5034Bits2_1(1);
    t.setReg5034Bits30_2(1);
    // Uses the offset already stored in 5018, so the caller must have set that address for its
    // batch item before.
    t.setReg5038TensorAddress(pTensor.name, t.getReg5018Bits0_32());
    const uint32_t stride = t.getReg4024Bits3_29();
    t.setReg503CBits3_29(stride - 1);
    t.setReg5040Bits3_29(stride);
    t.setReg5044Bits18_1(1);
  } else if (pContext.convertMode == 1) {
    doubleOutputStrides(t);
  }
}

void fillCastConvertTask(const CastContext& pContext, QELVOperator& pOp,
                         const std::shared_ptr<QELVRegisterTask>& pTask, const QELVTensor& pSource,
                         const QELVTensor& pCast, bool pRetarget, int32_t pBatch) {
  const QELVHwConfig& config = *pContext.config;
  if (pRetarget) {
    // Sends the output of the tasks already in the list to the tensor pContext.name and keeps
    // their offsets. Tasks without the cast stage code have that address in 6070, the others in
    // 4020. pTask is not in the list yet and so is not touched.
    for (const auto& earlier : pOp.regTasks) {
      if (earlier->getReg400CBits1_3() != kCastStageCode)
        earlier->setReg6070TensorAddress(pContext.name, earlier->getReg6070Bits0_32());
      else
        earlier->setReg4020TensorAddress(pContext.name, earlier->getReg4020Bits0_32());
    }
  }
  QELVRegisterTask& t = *pTask;
  int32_t channels = at(pSource.dims, 1) * at(pSource.dims, 4);
  if (pContext.convertMode == 0)
    channels = alignUp(channels, channelGroup(config, pContext.cast.bytes));
  fillCastTaskBase(pContext, t, pSource, channels);
  // Includes the batch index and is therefore 0 for the first item. Source and cast tensor use the
  // same element count with their own element sizes, so their byte offsets differ.
  const int32_t count = channels * cubePixels(config, t) * pBatch;
  t.setReg4008Bits0_1(1);
  t.setReg5018TensorAddress(pSource.name, static_cast<uint32_t>(pContext.source.bytes * count));
  t.setReg4020TensorAddress(pCast.name, static_cast<uint32_t>(count * pContext.cast.bytes));
  // Replaces what fillCastTaskBase wrote, so it has to follow that call. The output field alone
  // gets the cast type.
  const uint32_t from = static_cast<uint32_t>(pContext.source.prec_code);
  t.setReg4010Bits26_3(from);
  t.setReg4010Bits0_2(from);
  t.setReg5044Bits15_3(from);
  t.setReg5044Bits5_2(from);
  t.setReg4010Bits29_3(static_cast<uint32_t>(pContext.cast.prec_code));

  const int32_t a = pContext.source.bits, b = pContext.cast.bits;
  // Widening, narrowing and equal widths need different strides. An equal width other than 32 bits
  // on Lite needs none of this and keeps the surface factor 0 of fillCastTaskBase.
  if (a < b) {
    if (pContext.convertMode == 5)
      doubleSurfaceStrides(t);
    setTaskSizeE(pContext, t);
  } else if (a > b) {
    fillCastOutput(pContext, t, pSource);
  } else if (a == 32 && isLite(config)) {
    doubleOutputStrides(t);
    doubleSurfaceStrides(t);
    setTaskSizeE(pContext, t);
  }
  pOp.regTasks.push_back(pTask);
}

void addCastTasks(QELVSubGraph& pGraph, QELVOperator& pOp, const QELVHwConfig& pConfig,
                  const QELVTensor& pSource, const QELVTensor& pCast,
                  const TensorNameTable& pTable) {
  // With equal types there is nothing to convert, and the operator's tasks stay as they are.
  if (pCast.elemType == pSource.elemType)
    return;
  const int32_t batches = pSource.dims.empty() ? 0 : pSource.dims[0];
  // Remembered before tasks are appended: the loop at the end must tell the operator's earlier
  // tasks from the new ones.
  const size_t own = pOp.regTasks.size();
  for (int32_t i = 0; i < batches; ++i) {
    // The operator's own tasks are re-pointed once, by the first batch
    // item's conversion: re-pointing again would move the conversion tasks
    // of the earlier items too.
    const bool retarget = i == 0;
    std::shared_ptr<QELVRegisterTask> A = pConfig.createRegisterTask();
    std::shared_ptr<QELVRegisterTask> B = pConfig.createRegisterTask();
    if (!A || !B)
      return;
    CastContext ctx;
    ctx.config = &pConfig;
    ctx.sourceType = pSource.elemType;
    ctx.castType = pCast.elemType;
    ctx.source = pConfig.getPrecisionInfo(pSource.elemType);
    ctx.cast = pConfig.getPrecisionInfo(pCast.elemType);
    // May leave the mode untouched off Lite, as convertModeOfBits describes.
    convertModeOfBits(pConfig, ctx.source.bits, ctx.cast.bits, ctx.convertMode);
    ctx.name = pCast.name;
    const bool intIn = pConfig.isIntPrecision(ctx.source.stage_code);
    const bool intOut = pConfig.isIntPrecision(ctx.cast.stage_code);
    // The tensor the operator's own tasks are pointed at: the cast tensor, except for float to
    // integer, where the scaling works in the source tensor before the conversion.
    if (!intIn && intOut)
      ctx.name = pSource.name;

    // The order in the task list follows from the formats. An integer source is converted first
    // and scaled in the cast tensor; a float that becomes an integer is scaled first, while
    // fractions still exist; float to float needs the conversion alone.
    if (intIn) {
      fillCastConvertTask(ctx, pOp, A, pSource, pCast, retarget, i);
      fillCastScaleTask(ctx, *B, pCast, pSource, pCast, i);
      pOp.regTasks.push_back(B);
    } else if (!intOut) {
      fillCastConvertTask(ctx, pOp, A, pSource, pCast, retarget, i);
    } else {
      fillCastScaleTask(ctx, *B, pSource, pSource, pCast, i);
      B->setReg4020TensorAddress(ctx.name, B->getReg4020Bits0_32());
      // Appended before the conversion, which reads what this task scaled. For the first batch
      // item the re-pointing in fillCastConvertTask also reaches it, but gives it the name it
      // already has.
      pOp.regTasks.push_back(B);
      fillCastConvertTask(ctx, pOp, A, pSource, pCast, retarget, i);
      A->setReg5018TensorAddress(ctx.name, A->getReg5018Bits0_32());
      // In this mode fillCastOutput has filled a second address, which must name the same tensor
      // as the first.
      if (isLite(pConfig) && ctx.convertMode == 0)
        A->setReg5038TensorAddress(ctx.name, A->getReg5038Bits0_32());
    }
    // Comes after the last address change, because the commands are copied out of the task here.
    appendTaskCommands(pGraph, *A, pTable);
    // A float-to-float cast has no scale task: B is not in the operator's
    // list, and its commands would only take room in the constant buffer.
    if (intIn || intOut)
      appendTaskCommands(pGraph, *B, pTable);
  }
  // The re-pointed addresses of the operator's own tasks name tensors of the
  // table: resolve them, or they would address the placeholder tensor.
  for (size_t k = 0; k < own && k < pOp.regTasks.size(); ++k)
    resolvePatches(*pOp.regTasks[k], pTable, false);
}

} // namespace qelv
