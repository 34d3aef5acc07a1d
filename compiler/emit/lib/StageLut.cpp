//===- StageLut.cpp - Look-up-table activations on T3 and T4 --------------===//
//
// A smooth activation runs through the two-segment look-up table of the
// post-processing stage: one task per batch item, channel chunk and surface
// chunk (for float16 data with a non-saturating table, a float32 pass and a
// second task that converts the result back to float16, programmed by the
// generation), and once per table name in a compilation the table's upload
// stream in the target context's LUT map. The T3 and T4 tasks place the
// fields.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/StageLut.h>

#include <qelv/emit/EltwiseStageConfigurator.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/Float16.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/LutFields.h>
#include <qelv/emit/OperandConstants.h>
#include <qelv/emit/QELVLut.h>
#include <qelv/emit/StageActivation.h>
#include <qelv/emit/TaskFields.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/ConversionFields.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qelv {

namespace {

// Storage is reallocated only when the capacity is too small. Otherwise only the size changes and
// the old bytes stay in place, so the caller has to overwrite the whole range.
void sizeBuffer(QELVTensor& pBuffer, uint64_t pSize) {
  if (pBuffer.capacity < pSize)
    pBuffer.resize(pSize);
  else
    pBuffer.size = pSize;
}

// The entries are copied as raw bytes, so RegEntry must stay trivially copyable and its memory
// layout is the layout of the stream. An empty list gives a tensor of size 0 and skips both the
// check and the copy.
std::shared_ptr<QELVTensor> commandTensor(const std::string& pName, uint8_t pCategory,
                                          const std::vector<RegEntry>& pList) {
  auto t = std::make_shared<QELVTensor>();
  t->elemType = 13;
  t->category = pCategory;
  t->name = pName;
  const uint64_t bytes = pList.size() * sizeof(RegEntry);
  sizeBuffer(*t, bytes);
  if (bytes && (!t->bytes() || t->size < bytes))
    fatal(1, "cannot hold the %llu bytes of the look-up table %s", static_cast<unsigned long long>(bytes),
          pName.c_str());
  if (bytes)
    std::memcpy(t->bytes(), pList.data(), bytes);
  return t;
}

/// The float16 pattern of sqrt(2^-15 / s): the output stage multiplies by it
/// twice.
uint16_t outputMultiplier(float pScale) { return floatToHalfBits(std::sqrt(std::ldexp(1.0f, -15) / pScale)); }

} // namespace

// Input and output are the same placeholder, so setRequantizeStage finds nothing to convert, and
// the call only fills in the cube and the two addresses, both under the table's name. The shape
// {1, 16, 1, 1} gives a plane of one pixel with 16 channels.
StageTask createLutRegisterTask(QELVTargetContext& pContext, const std::string& pName) {
  StageTask task = pContext.createRegisterTask();
  EltwiseStageConfigurator cfg(pContext, task);
  onnc::Tensor placeholder(pName, onnc::Value::kInt8);
  sizeBuffer(*placeholder.data, 16);
  placeholder.dims = {1, 16, 1, 1};
  cfg.setRequantize(&placeholder, &placeholder, 0);
  return task;
}

// The stream is the load task's own register commands followed by 1028 entries: for each half of
// the table one access word and 513 data words. The data words of a half all go to the same
// register, so their order alone tells which table entry each one is.
std::vector<RegEntry> buildLutUpload(QELVTargetContext& pContext, const QELVLut& pLut) {
  StageTask load = createLutRegisterTask(pContext, pLut.name);
  // This has to be set before emitRegCommands, which turns the task's fields into the list; a
  // later change would not reach the stream.
  load->setReg4108Bits0_1(1);
  std::vector<RegEntry> list;
  load->emitRegCommands(list);
  const uint16_t access = load->getReg4100Address();
  const uint16_t data = load->getReg4104Address();
  // Indexes past the end of the table read as 0, so a table shorter than 1025 entries is padded
  // instead of read out of bounds.
  auto entry = [&](size_t pIndex) {
    return pIndex < pLut.table.size() ? static_cast<uint32_t>(pLut.table[pIndex]) : 0u;
  };
  // Entry 512 ends the lower table and begins the upper one.
  list.push_back(RegEntry{0, access, 0x20000u});
  // Both loops include entry 512, hence 513 words for each half: 0 to 512 here and 512 to 1024
  // below.
  for (size_t k = 0; k <= 512; ++k)
    list.push_back(RegEntry{0, data, entry(k)});
  list.push_back(RegEntry{0, access, 0x30000u});
  for (size_t k = 512; k <= 1024; ++k)
    list.push_back(RegEntry{0, data, entry(k)});
  return list;
}

// Width, height and channels are those of one tile, while pSurface is the surface of the whole
// tensor in elements. Sizes are stored minus 1, so each must be at least 1, and pSurface must not
// be less than pWidth * pHeight, or the unsigned gap further down wraps. The addresses are left to
// the caller.
void setupLutTask(QELVTargetContext& pContext, const StageTask& pTask, int32_t pWidth, int32_t pHeight, int32_t pChannels,
                  int32_t pSurface, const QELVPrecisionInfo& pPrecision) {
  QELVRegisterTask& t = *pTask;
  const uint32_t p1 = static_cast<uint32_t>(pPrecision.stage_code);
  const uint32_t p = static_cast<uint32_t>(pPrecision.prec_code);
  t.setReg4008Bits0_1(1);
  enableConversionBlocks(t);
  t.setReg5008Bits0_1(1);
  t.setReg5044Bits4_1(0);
  t.setReg400CBits0_1(1);
  t.setReg5044Bits0_1(1);
  t.setReg400CBits1_3(static_cast<uint32_t>(pContext.post_mode_default));
  t.setReg400CBits7_2(15);
  t.setReg5044Bits13_2(15);
  t.setReg4010Bits0_2(p1);
  t.setReg4010Bits29_3(p);
  t.setReg5044Bits15_3(p);
  t.setReg5044Bits5_2(p1);
  const uint32_t lines = static_cast<uint32_t>(pContext.getCbufLineCount(false, -1, pPrecision));
  setLineBufferFields(t, lines, static_cast<uint32_t>(pContext.getPrecisionClass(pPrecision)));
  t.setReg4030Bits16_16(16);
  t.setReg403CBits0_13(static_cast<uint32_t>(pChannels - 1));
  t.setReg403CBits16_13(static_cast<uint32_t>(pChannels - 1));
  t.setReg4030Bits0_13(static_cast<uint32_t>(pWidth - 1));
  t.setReg4034Bits0_13(static_cast<uint32_t>(pHeight - 1));
  // These two copies are read back from the fields set just above, so they must follow them.
  t.setReg405CBits0_13(t.getReg4030Bits0_13());
  t.setReg405CBits16_13(t.getReg4034Bits0_13());
  // An atom holds as many elements as fit its bytes: with 128-bit atoms 16 of int8 or 8 of
  // float16. Twenty int8 channels are then rounded up to 32 and stored as 31.
  const int32_t atom = (pContext.atom_bits / 8) / ((pPrecision.bits + 7) / 8);
  t.setReg4058Bits16_11(static_cast<uint32_t>(alignUp(pChannels, atom) - 1));
  t.setReg5014Bits0_13(static_cast<uint32_t>(pChannels - 1));
  t.setReg500CBits0_13(static_cast<uint32_t>(pWidth - 1));
  t.setReg5010Bits0_13(static_cast<uint32_t>(pHeight - 1));
  t.setReg5048Bits19_13(0);
  // The gap is the part of the surface this tile does not cover: a 4 x 5 tile in a surface of 32
  // leaves 12. The stride on the next line stays that of the whole surface, so a partial tile
  // still steps to the right place in the next channel group.
  t.setReg504CBits3_29(static_cast<uint32_t>(pSurface - pWidth * pHeight));
  t.setReg4024Bits3_29(static_cast<uint32_t>(pSurface));
  t.setReg4038Bits0_13(0);
  t.setReg4038Bits16_13(0);
  t.setReg4050Bits2_3(0);
  t.setReg4050Bits5_3(0);
  t.setReg4050Bits8_3(0);
  t.setReg40C0Bits3_29((t.getReg4050Bits2_3() + 1) * t.getReg4024Bits3_29());
}

void setupLutOutput(QELVLut& pLut, const StageTask& pTask, const onnc::Tensor& pX, const onnc::Tensor& pY) {
  setupLutOutputFields(pLut, *pTask, pX, pY, false);
}

// An empty string means success, any other string is the reason for refusal. A refusal over the
// tile shape can come after earlier chunks have already pushed their tasks into pRecord.
std::string emitStageLutActivation(QELVTargetContext& pContext, QELVOperator& pRecord, const onnc::Tensor& pX,
                                   const onnc::Tensor& pY, const QELVLut& pLut, const LutWidening& pWiden) {
  const std::vector<int64_t>& d = pX.dims;
  const int64_t N = d.size() >= 1 ? d[0] : 1, C = d.size() >= 2 ? d[1] : 1, H = d.size() >= 3 ? d[2] : 1,
                W = d.size() >= 4 ? d[3] : 1;
  const int64_t plane = H * W;
  // A plane of one pixel keeps a surface of 1; a larger one is rounded up to the surface
  // alignment, so the chunks below may also cover padding elements.
  const int64_t S = plane > 1 ? alignUp(plane, pContext.surface_align) : plane;
  const QELVPrecisionInfo P = precisionOf(pContext, &pX);
  const int64_t atom = (pContext.atom_bits / 8) / ((P.bits + 7) / 8);
  const int64_t Ca = alignUp(C, atom);
  // T3 counts a pass's channels (rounded up to the atom) minus 1 in the
  // eleven bits of 0x4058 bits 16-26; T4 has sixteen there.
  const int64_t cMax = pContext.target_type == kTargetT3 ? std::min<int64_t>(pContext.tileChannels(), 2048)
                                                         : pContext.tileChannels();
  const int64_t hMax = pContext.tileHeight(), wMax = pContext.tileWidth();
  const int64_t sMax = hMax * wMax;
  const bool fits = H <= hMax && W <= wMax;
  const uint16_t m = outputMultiplier(pLut.outputScale);
  const onnc::Value::Type kind = pX.kind();
  if (kind != onnc::Value::kInt8 && kind != onnc::Value::kInt16 && kind != onnc::Value::kFloat16)
    fatal(1, "Lut dtype not support yet!");
  // Checked before the loops, so this refusal leaves the record without new tasks.
  if (kind == onnc::Value::kFloat16 && !pLut.saturating && !pWiden)
    return "a float16 table that does not saturate needs a float32 pass";

  for (int64_t n = 0; n < N; ++n)
    for (int64_t k = 0; k * cMax < C; ++k) {
      const int64_t cc = std::min(C - k * cMax, cMax);
      for (int64_t j = 0; j * sMax < S; ++j) {
        const int64_t cnt = std::min(S - j * sMax, sMax);
        int64_t height = H, width = W;
        // The function works on each element alone, so a surface too large for one task may be cut
        // and reshaped freely, as long as the element count is kept. The search takes the largest
        // divisor not above the square root: 96 elements start at 9, stop at 8 and give 8 x 12. A
        // prime count ends as 1 x cnt, which passes only if cnt is within the width limit.
        if (!fits) {
          int64_t g = static_cast<int64_t>(std::sqrt(static_cast<double>(cnt)));
          while (g > 1 && cnt % g != 0)
            --g;
          height = std::min(g, hMax);
          width = std::min(cnt / g, wMax);
          if (height * width != cnt)
            // No divisor pair within the task limits covers the chunk.
            return "a surface chunk of " + std::to_string(cnt) + " elements has no tile shape";
        }
        // Each surface stores S pixels of one atom of channels, so a batch item spans Ca * S
        // elements, a channel chunk cMax * S, and one pixel step a whole atom. With Ca = 32 and S
        // = 64, item 1 starts at element 2048, which is byte 4096 for float16.
        const int64_t element = n * Ca * S + k * cMax * S + j * sMax * atom;
        const uint32_t offset = static_cast<uint32_t>(element * P.bytes);
        StageTask t = pContext.createRegisterTask();
        setupLutTask(pContext, t, static_cast<int32_t>(width), static_cast<int32_t>(height),
                     static_cast<int32_t>(cc), static_cast<int32_t>(S), P);
        // setupLutOutput takes the table by non-const reference, so each task gets a fresh copy
        // and the upload below is built from the unchanged pLut.
        QELVLut copy(pLut);
        setupLutOutput(copy, t, pX, pY);
        t->setReg5018TensorAddress(pX.getName(), offset, 0, 0, 0);
        t->setReg4020TensorAddress(pY.getName(), offset, 0, 0, 0);
        if (kind != onnc::Value::kFloat16) {
          pRecord.regTasks.push_back(t);
        } else if (pLut.saturating) {
          t->setReg4088Bits12_8(15);
          t->setReg4080Bits0_32(1);
          pRecord.regTasks.push_back(t);
        } else {
          // The table pass writes float32; a second pass converts it back.
          pRecord.regTasks.push_back(t);
          // The second pass reads and writes the output tensor in place at the same offset, so it
          // must be pushed after the table pass. The first task is already in the record, but it
          // is shared, so what pWiden changes in it still takes effect.
          StageTask u = pContext.createRegisterTask();
          setupLutTask(pContext, u, static_cast<int32_t>(width), static_cast<int32_t>(height),
                       static_cast<int32_t>(cc), static_cast<int32_t>(S), P);
          pWiden(t, u, pX, m);
          u->setReg5018TensorAddress(pY.getName(), offset, 0, 0, 0);
          // The value pWiden left in 0x5038 is taken as an offset within the tile and moved to the
          // tile's start, so this must come after pWiden.
          u->setReg5038TensorAddress(pY.getName(), offset + u->getReg5038Bits0_32(), 0, 0, 0);
          u->setReg4020TensorAddress(pY.getName(), offset, 0, 0, 0);
          pRecord.regTasks.push_back(u);
        }
      }
    }

  // Tasks are added for every operator, but the upload only for the first table of a name. A later
  // table with the same name runs on the first one's entries, so equal names must mean equal
  // contents.
  if (pContext.lutTensorMap.count(pLut.name))
    return "";
  std::shared_ptr<QELVTensor> staging = commandTensor(pLut.name, 7, buildLutUpload(pContext, pLut));
  auto cached = std::make_shared<QELVTensor>();
  cached->elemType = 13;
  cached->category = 6;
  cached->name = pLut.name;
  sizeBuffer(*cached, staging->size);
  if (staging->size)
    std::memcpy(cached->bytes(), staging->bytes(), staging->size);
  pContext.addLutTensor(pLut.name, cached);
  return "";
}

//===----------------------------------------------------------------------===//
// The table of an activation
//===----------------------------------------------------------------------===//

bool isLutKind(const onnc::ComputeOperator& pOp) {
  // The counts are tested first because inputTensor would otherwise be asked for an input that is
  // not there. The operator's kind is not tested here; makeActivationLut answers that with a null
  // pointer.
  return pOp.getNumOfInputs() >= 1 && pOp.getNumOfOutputs() >= 1 && isStageFeature(inputTensor(pOp, 0));
}

namespace {

/// A table's name: the kind, and the parameters that shape it (tables of
/// one name share one upload).
std::string tableName(const onnc::ComputeOperator& pOp, const std::vector<float>& pParams) {
  return lutKey(pOp.getTypeName().str(), pParams);
}

} // namespace

// The caller owns the table, and null means the operator has none. Functions bounded on both
// sides, such as Sigmoid and Tanh, pass true as the last argument; those that grow with the input,
// such as Softplus and Elu, pass false.
std::unique_ptr<QELVLut> makeActivationLut(const onnc::ComputeOperator& pOp) {
  if (onnc::Sigmoid::isKind(&pOp))
    return std::unique_ptr<QELVLut>(new SigmoidLut(tableName(pOp, {}), true));
  if (onnc::Tanh::isKind(&pOp))
    return std::unique_ptr<QELVLut>(new TanhLut(tableName(pOp, {}), true));
  if (onnc::Softplus::isKind(&pOp))
    return std::unique_ptr<QELVLut>(new SoftplusLut(tableName(pOp, {}), false));
  if (const auto* op = dynamic_cast<const onnc::HardSigmoid*>(&pOp)) {
    const std::vector<float> params{static_cast<float>(op->alpha.value()), static_cast<float>(op->beta.value())};
    checkHardSigmoidLayer(params, layerName(pOp));
    return std::unique_ptr<QELVLut>(new HardSigmoidLut(params, tableName(pOp, params), true));
  }
  // Both operators use one fixed name, so a network that contains both uploads a single table.
  if (onnc::HardSwish::isKind(&pOp) || onnc::cxHardSwish::isKind(&pOp))
    return std::unique_ptr<QELVLut>(new HardSwishLut("HardSwish", false));
  if (const auto* op = dynamic_cast<const onnc::Elu*>(&pOp)) {
    const std::vector<float> params{static_cast<float>(op->alpha.value())};
    return std::unique_ptr<QELVLut>(new EluLut(params, tableName(pOp, params), false));
  }
  if (onnc::cxSwish::isKind(&pOp))
    return std::unique_ptr<QELVLut>(new SwishLut(tableName(pOp, {}), false));
  if (onnc::cxMish::isKind(&pOp))
    return std::unique_ptr<QELVLut>(new MishLut(tableName(pOp, {}), false));
  if (onnc::cxGelu::isKind(&pOp))
    return std::unique_ptr<QELVLut>(new GeluLut(tableName(pOp, {}), false));
  return nullptr;
}

// Call this after the tasks have been emitted: with an empty record there is no first task to
// carry the name, and nothing is done.
void nameLutRecord(QELVOperator& pRecord, const onnc::ComputeOperator& pOp, const QELVLut& pLut) {
  // A table not named after the operator's kind (its parameters in the
  // key, or a shared one) is found by the name of the first task.
  if (!pRecord.regTasks.empty() && pLut.name != pOp.getTypeName().str())
    pRecord.regTasks.front()->name = pLut.name;
}

} // namespace qelv
