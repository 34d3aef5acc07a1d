//===- LutActivation.cpp - Table activations of the Lite NPU --------------===//
#include <qelv/emit/lite/LutActivation.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Float16.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/LutFields.h>
#include <qelv/emit/LutEmulation.h>
#include <qelv/emit/QELVLut.h>
#include <qelv/regtask/ConversionFields.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/emit/lite/EltwiseConfigurator.h>
#include <qelv/emit/lite/LiteEmitters.h>
#include <qelv/emit/lite/PrecisionConverter.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace qelv {
namespace lite {

namespace {

// The operator's kind selects the table. Null covers two cases: a kind with no table here, and
// parameters that the table unit cannot hold. Callers have to test for null before use. Tables
// without parameters take the operator's type name as their name, so operators of one kind share a
// table.
std::unique_ptr<QELVLut> liteTable(const onnc::ComputeOperator& pOp) {
  const std::string name = pOp.getTypeName().str();
  if (onnc::Sigmoid::isKind(&pOp))
    return std::unique_ptr<QELVLut>(new SigmoidLut(name, true));
  if (onnc::Tanh::isKind(&pOp))
    return std::unique_ptr<QELVLut>(new TanhLut(name, true));
  if (onnc::Softplus::isKind(&pOp))
    return std::unique_ptr<QELVLut>(new SoftplusLut(name, false));
  if (onnc::HardSwish::isKind(&pOp) || onnc::cxHardSwish::isKind(&pOp))
    return std::unique_ptr<QELVLut>(new HardSwishLut(name, false));
  if (onnc::cxSwish::isKind(&pOp))
    return std::unique_ptr<QELVLut>(new SwishLut(name, false));
  if (onnc::cxMish::isKind(&pOp))
    return std::unique_ptr<QELVLut>(new MishLut(name, false));
  if (onnc::cxGelu::isKind(&pOp))
    return std::unique_ptr<QELVLut>(new GeluLut(name, false));
  if (const auto* hs = dynamic_cast<const onnc::HardSigmoid*>(&pOp)) {
    // The table is keyed by its parameters because uploadLutTable stores tables by name. Two
    // layers with different alpha or beta under one plain type name would both read whichever
    // table was uploaded first.
    const std::vector<float> params{static_cast<float>(hs->alpha.value()), static_cast<float>(hs->beta.value())};
    checkHardSigmoidLayer(params, layerName(pOp));
    std::unique_ptr<QELVLut> table(new HardSigmoidLut(params, lutKey(name, params), true));
    // An input scale beyond float16 (alpha of 2 or more) for a float16 input: CPU.
    if (pOp.getInput(0)->kind() == onnc::Value::kFloat16 && !table->fitsHalfScale()) {
      QELV_LOG_I("%s %s stays on the CPU: its table's input scale is beyond float16", qelv::quoted(name).c_str(),
                 qelv::quoted(pOp.getOutput(0)->getName()).c_str());
      return nullptr;
    }
    return table;
  }
  if (const auto* elu = dynamic_cast<const onnc::Elu*>(&pOp)) {
    // As with HardSigmoid, alpha goes into the key, so that an Elu with another alpha gets an
    // upload of its own.
    const std::vector<float> params{static_cast<float>(elu->alpha.value())};
    std::unique_ptr<QELVLut> table(new EluLut(params, lutKey(name, params), false));
    // Entries beyond the table unit's 16-bit data word (alpha above 1): CPU.
    if (!table->fitsDataWord()) {
      QELV_LOG_I("%s %s stays on the CPU: its table has entries beyond the table unit's 16-bit data word",
                 qelv::quoted(name).c_str(), qelv::quoted(pOp.getOutput(0)->getName()).c_str());
      return nullptr;
    }
    return table;
  }
  return nullptr;
}

} // namespace

// Chooses the table and then checks it against the operator's actual input. The caller owns the
// result. Null means that the activation has no usable table on this NPU, whether the kind, the
// parameters or the input scale ruled it out.
std::unique_ptr<QELVLut> makeLiteLut(const onnc::ComputeOperator& pOp) {
  std::unique_ptr<QELVLut> table = liteTable(pOp);
  // A table that does not tell its input's codes apart (an input of a scale
  // so fine that their table indices round together): CPU.
  if (table && !lutResolvesInput(pOp, *table)) {
    QELV_LOG_I("%s %s stays on the CPU: its table does not tell its input's codes apart",
               pOp.getTypeName().str().c_str(), qelv::quoted(pOp.getOutput(0)->getName()).c_str());
    return nullptr;
  }
  return table;
}

// ------------------------------------------------------------------ uploads


std::shared_ptr<QELVRegisterTask> createLutRegisterTask(QELVTargetContext& pContext, const std::string& pName) {
  // Makes a minimal task that serves as the register preamble of a table upload. The
  // requantisation is configured from one int8 placeholder to itself, and the placeholder is
  // exactly one atom: an atom_bits of 128 gives 16 bytes and the dims 1, 16, 1, 1.
  std::shared_ptr<QELVRegisterTask> task = pContext.createRegisterTask();
  EltwiseConfigurator cfg(pContext, task, 0);
  const int32_t atom = pContext.atom_bits / 8;
  onnc::Tensor placeholder(pName, onnc::Value::kInt8);
  sizeTensorBuffer(*placeholder.data, static_cast<uint64_t>(atom));
  placeholder.dims = {1, atom, 1, 1};
  cfg.setRequantize(&placeholder, &placeholder, 0);
  return task;
}

// Serialises one half of the table as register commands: the preamble task's own commands, one
// access word that selects the half, then the entries. pHalf is 0 or 1. Half 0 carries entries 0
// to 512 and half 1 entries 512 to 1024, so a full table has 1025 entries and the middle one is
// sent with both halves.
std::shared_ptr<QELVTensor> buildLiteLutCommands(QELVTargetContext& pContext, const QELVLut& pTable,
                                                 int32_t pHalf) {
  std::shared_ptr<QELVRegisterTask> task = createLutRegisterTask(pContext, pTable.name);
  std::vector<RegEntry> list;
  task->emitRegCommands(list);
  const uint16_t access = task->getReg4100Address();
  const uint16_t data = task->getReg4104Address();
  // The access word has to precede the data, as it says which half the following words belong to:
  // 0x20000 for half 0, 0x30000 for half 1. The data words then all go to one register address, so
  // an entry's place in the table comes from its order in the list alone.
  appendRegEntry(list, access, static_cast<uint32_t>(pHalf << 16) | 0x20000u);
  const size_t first = static_cast<size_t>(512 * pHalf);
  // Indices past the end of the table read as 0, so a short table still yields a command list of
  // full length.
  auto entry = [&](size_t pIndex) -> uint32_t {
    return pIndex < pTable.table.size() ? static_cast<uint32_t>(pTable.table[pIndex]) : 0u;
  };
  // The bound is inclusive: 512 intervals need 513 end points.
  for (size_t k = 0; k <= 512; ++k)
    appendRegEntry(list, data, entry(first + k));
  // Every half sends its second entry once more after its 513.
  appendRegEntry(list, data, entry(first + 1));

  auto upload = std::make_shared<QELVTensor>();
  upload->elemType = 13;
  upload->category = 7;
  upload->name = pTable.name + std::to_string(pHalf);
  // The tensor holds the raw RegEntry records, so its size follows the command count, not the
  // number of table entries.
  const uint64_t bytes = list.size() * sizeof(RegEntry);
  sizeTensorBuffer(*upload, bytes);
  if (upload->bytes() && upload->size >= bytes)
    std::memcpy(upload->bytes(), list.data(), bytes);
  return upload;
}

// Uploads a table at most once per context and name. A second call with the same name returns at
// once without comparing entries, so tables that differ must be named differently.
void uploadLutTable(QELVTargetContext& pContext, const QELVLut& pTable) {
  if (pContext.lutTensorMap.count(pTable.name))
    return;
  std::shared_ptr<QELVTensor> lower = buildLiteLutCommands(pContext, QELVLut(pTable), 0);
  std::shared_ptr<QELVTensor> upper = buildLiteLutCommands(pContext, QELVLut(pTable), 1);
  auto joined = std::make_shared<QELVTensor>();
  joined->elemType = 13;
  joined->category = 6;
  joined->name = pTable.name;
  // The two command lists are laid end to end, lower half first, and registered as a single tensor
  // under the table's plain name. The halves' own names, with 0 or 1 appended, are not registered
  // here.
  sizeTensorBuffer(*joined, lower->size + upper->size);
  if (joined->bytes() && lower->bytes() && upper->bytes()) {
    std::memcpy(joined->bytes(), lower->bytes(), lower->size);
    std::memcpy(joined->bytes() + lower->size, upper->bytes(), upper->size);
  }
  pContext.addLutTensor(pTable.name, joined);
}

// ------------------------------------------------------------------ tasks

void setupLutTask(QELVTargetContext& pContext, const std::shared_ptr<QELVRegisterTask>& pTask, int32_t pWidth,
                  int32_t pHeight, int32_t pChannels, int32_t pPlane, const QELVPrecisionInfo& pPrecision) {
  QELVRegisterTask& t = *pTask;
  // Elements of this precision in one atom, with the element size rounded up to whole bytes. For
  // an atom_bits of 128, a 16-bit type gives 16 / 2 = 8.
  const int32_t perAtom = (pContext.atom_bits / 8) / ((pPrecision.bits + 7) / 8);
  const uint32_t code = static_cast<uint32_t>(pPrecision.prec_code);
  const uint32_t klass = static_cast<uint32_t>(pPrecision.stage_code);
  t.setReg4008Bits0_1(1);
  t.setReg5008Bits0_1(1);
  enableConversionBlocks(t);
  t.setReg400CBits0_1(1);
  t.setReg5044Bits0_1(1);
  t.setReg400CBits1_3(static_cast<uint32_t>(pContext.post_mode_default));
  // Input and output start with the same precision code. Callers that need another output type,
  // such as the float32 results of a float16 table, overwrite these fields afterwards, so this
  // function has to run before them.
  t.setReg4010Bits26_3(code);
  t.setReg4010Bits0_2(klass);
  t.setReg4010Bits29_3(code);
  t.setReg5044Bits15_3(code);
  t.setReg5044Bits5_2(klass);
  // Cube fields hold the size minus one. The low field takes the channels rounded up to whole
  // atoms, the high field the real count: 13 channels at 8 per atom are written as 15 and 12.
  t.setReg403CBits0_13(static_cast<uint32_t>(alignUp(pChannels, perAtom) - 1));
  t.setReg403CBits16_13(static_cast<uint32_t>(pChannels - 1));
  t.setReg4030Bits0_13(static_cast<uint32_t>(pWidth - 1));
  t.setReg4034Bits0_13(static_cast<uint32_t>(pHeight - 1));
  writeCubeAsRead(t);
  t.setReg5048Bits19_13(0);
  // Positions to skip between the end of the tile in one channel group and its start in the next.
  // A 60-pixel tile in a plane of 64 skips 4, and a tile that fills the plane skips none. pPlane
  // is therefore the size of the whole aligned plane, even when the task covers just one run of
  // it.
  t.setReg504CBits3_29(static_cast<uint32_t>(pPlane - pWidth * pHeight));
  t.setReg4024Bits3_29(static_cast<uint32_t>(pPlane));
  t.setReg4038Bits0_13(0);
  t.setReg4038Bits16_13(0);
  setSurfaceFactor(t, 0);
}

// Turns a task prepared by setupLutTask into the cast that scales table results back to float16.
// It must come after setupLutTask, whose precision fields it replaces. The scale arrives as two
// float16 factors, one for each of two multiplying stages, and the result is scaled by their
// product.
void setupLutOutputStage(QELVTargetContext& pContext, const std::shared_ptr<QELVRegisterTask>& pTask,
                         uint16_t pFirst, uint16_t pSecond) {
  QELVRegisterTask& t = *pTask;
  PrecisionConverter converter(pContext, onnc::Value::kFloat16);
  const uint32_t code = static_cast<uint32_t>(converter.inputInfo.prec_code);
  const uint32_t klass = static_cast<uint32_t>(converter.inputInfo.stage_code);
  t.setReg4010Bits26_3(code);
  t.setReg4010Bits0_2(klass);
  t.setReg5044Bits15_3(code);
  t.setReg5044Bits5_2(klass);
  t.setReg4010Bits29_3(static_cast<uint32_t>(converter.outputInfo.prec_code));
  converter.applyToTransform(pTask, nullptr);
  t.setReg4040Bits0_1(0);
  t.setReg4040Bits4_1_lite(0);
  t.setReg4048Bits0_1_lite(0);
  t.setReg4048Bits16_16_lite(pFirst);
  t.setReg4060Bits0_1(0);
  t.setReg4060Bits4_1(0);
  t.setReg4068Bits0_1(0);
  t.setReg4068Bits16_16(pSecond);
}

void setupLutOutput(QELVLut& pTable, const std::shared_ptr<QELVRegisterTask>& pTask, const onnc::Tensor& pInput,
                    const onnc::Tensor& pOutput, bool pFused) {
  setupLutOutputFields(pTable, *pTask, pInput, pOutput, pFused);
}

// Returns the square root of the rescale, since the factor is applied twice. With an outputScale
// of 1 the whole factor would be about 3.05e-5, below float16's smallest normal number (about
// 6.1e-5), and would lose precision. Its root, about 0.0055, is well inside the normal range.
uint16_t lutRescaleFactor(const QELVLut& pTable) {
  const float k = 1.0f / 32767.0f;
  return floatToHalfBits(std::sqrt(k / pTable.outputScale));
}

// Adapts the tile limits to a plane. pMaxWidth, pMaxHeight and pChannels are both input and
// output: they arrive as the general limits and leave as those to tile with. Channels are handed
// out in units of k, and budget is the number of plane positions, summed over those units, that
// one tile may hold. An empty plane leaves all three unchanged.
void computeTileSize(const QELVTargetContext& pContext, int32_t& pMaxWidth, int32_t& pMaxHeight,
                     int32_t& pChannels, int32_t pWidth, int32_t pHeight, int32_t pDepth, bool pHalf) {
  const int64_t k = pHalf ? 4 : 8;
  const int64_t plane = static_cast<int64_t>(pWidth) * pHeight;
  // An empty plane has no tile to size.
  if (plane <= 0)
    return;
  const int64_t rowLimit = pContext.tileWidthLimit();
  const int64_t budget = static_cast<int64_t>(pMaxHeight) * rowLimit;
  // Channels that the budget allows, rounded up to a unit and capped at the incoming limit. With a
  // budget of 1000, a plane of 300 and k = 8, 8000 / 300 = 26 becomes 32.
  const auto roundedUp = [&]() {
    return static_cast<int32_t>(std::min<int64_t>(alignUp(k * budget / plane, k), pChannels));
  };
  if (pMaxHeight < pHeight || pMaxWidth < pWidth) {
    // The plane is larger than one tile even by area, so the tile takes a single unit of channels.
    // The width and height limits stay as they are, and the caller cuts the plane into runs.
    if (plane > static_cast<int64_t>(pMaxWidth) * pMaxHeight) {
      pChannels = static_cast<int32_t>(k);
      return;
    }
    // Reached only when pMaxWidth is above rowLimit, as the area test has already passed. The
    // limits trade places: columns are held to the old height limit and rows to rowLimit.
    // pMaxWidth must be assigned first, while pMaxHeight still has its old value.
    if (plane > budget) {
      pMaxWidth = pMaxHeight;
      pMaxHeight = static_cast<int32_t>(rowLimit);
      pChannels = static_cast<int32_t>(k);
      return;
    }
    pChannels = roundedUp();
    return;
  }
  // Rounding up is allowed when the depth fits the budget. For a budget of 1000, a plane of 300
  // and k = 8, a depth of 24 needs 3 * 300 = 900 and passes.
  if (pDepth / k * plane <= budget) {
    pChannels = roundedUp();
    return;
  }
  // A depth over budget is rounded down instead, so that a tile stays within it: in the same
  // example a depth of 32 needs 1200, and 26 becomes 24. The result never drops below one unit,
  // which keeps the caller's channel loop moving.
  const int64_t down = budget * k / plane / k * k;
  pChannels = static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(down, pChannels), k));
}

// Refolds a tile's elements into a plane of 4 or 8 lanes, taking the widest divisor within the
// width limit. 4800 elements in 4 lanes are 1200 positions; under a limit of 500 that gives 400 x
// 3. The height is not limited here: a prime count above the width limit leaves a width of 1 and
// the full count as height, so callers compare the height with tileHeight.
PassthroughPlane passthroughPlane(const QELVTargetContext& pContext, int64_t pElements, bool pNarrow) {
  PassthroughPlane p;
  p.lanes = pNarrow ? 4 : 8;
  const int64_t n = pElements / p.lanes;
  p.width = 1;
  for (int64_t w = std::min<int64_t>(pContext.tileWidthLimit(), n); w > 1; --w)
    if (n % w == 0) {
      p.width = w;
      break;
    }
  p.height = pElements / (p.lanes * p.width);
  return p;
}

// Adds the pooling block to a finished table task as a pass-through that rescales. It reads the
// cube, the lane mode and the output offset back from the task, so these must be set before the
// call.
void setupPoolPassthrough(const QELVTargetContext& pContext, const std::shared_ptr<QELVRegisterTask>& pTask,
                          const onnc::Tensor& pOutput, uint16_t pFirst, uint16_t pSecond) {
  QELVRegisterTask& t = *pTask;
  const uint32_t narrow = t.getReg400CBits0_1();
  const int64_t elements = static_cast<int64_t>(t.getReg4030Bits0_13() + 1) * (t.getReg4034Bits0_13() + 1) *
                           (t.getReg403CBits0_13() + 1);
  const PassthroughPlane p = passthroughPlane(pContext, elements, narrow != 0);
  const uint32_t width = static_cast<uint32_t>(p.width), height = static_cast<uint32_t>(p.height);
  const uint32_t lanes = static_cast<uint32_t>(p.lanes);
  // Replaces the mode written when the table stage was set up, so a later write of that field
  // would undo the pass-through.
  t.setReg400CBits1_3(static_cast<uint32_t>(pContext.poolModeCode()));
  t.setReg6008Bits0_1(1);
  t.setReg600CBits0_13(width - 1);
  t.setReg6018Bits0_13(width - 1);
  t.setReg6010Bits0_13(height - 1);
  t.setReg601CBits0_13(height - 1);
  t.setReg6014Bits0_13(lanes - 1);
  t.setReg6020Bits0_13(lanes - 1);
  t.setReg6024Bits0_2(0);
  t.setReg6024Bits4_1(0);
  t.setReg6084Bits2_1(narrow);
  t.setReg6084Bits3_29(static_cast<uint32_t>(alignedSurface(pContext, p.width * p.height)));
  t.setReg6024Bits16_13(0);
  t.setReg6034Bits0_4(0);
  t.setReg6034Bits8_4(0);
  t.setReg6034Bits16_4(0);
  t.setReg6034Bits20_4(0);
  t.setReg6038Bits0_17(0x4000u + pFirst);
  t.setReg603CBits0_17(0x4000u + pSecond);
  // The pooling block is now the writer, so it takes over the offset already placed in the task's
  // own output address.
  t.setReg6070TensorAddress(pOutput.getName(), t.getReg4020Bits0_32(), 0, 0, 0);
  t.setReg607CBits3_29(t.getReg6084Bits3_29());
  t.setReg6084Bits0_2(2);
  t.setReg60DCBits7_1(0);
  t.setReg60DCBits16_16(0);
}

namespace {

/// The tasks over one plane of pPlane positions (height x width pixels,
/// aligned): the whole plane in one task when it fits the cube limits;
/// otherwise runs of at most the limits' area, each cut into the largest
/// divisor pair within the limits, and continued by the next task where the
/// pair holds fewer positions than the run, so that no position is left out.
/// N, C, H, W of a tensor (missing trailing dims 1).
std::array<int64_t, 4> extentsOf(const onnc::Tensor& pTensor) {
  // Widened to 64 bits so that the plane and offset products built from the extents do not
  // overflow int32.
  const std::array<int32_t, 4> d = qelv::dims4(pTensor);
  return {d[0], d[1], d[2], d[3]};
}

// start counts positions within one channel group's plane, not bytes or elements. Callers multiply
// it by the group size and the element size.
struct PlaneRun {
  int64_t start, rows, columns;
};

// Example with limits of 8 rows and 16 columns and a plane of 150 (10 x 15): the first run takes
// 128 positions as 8 x 16, the second the other 22 as 2 x 11. With a plane of 151 the remainder is
// 23, a prime, so it becomes 1 x 16 and then 1 x 7. Runs ignore the picture's own rows, which is
// fine for work done element by element.
std::vector<PlaneRun> planeRuns(int64_t pPlane, int64_t pHeight, int64_t pWidth, int64_t pMaxRows,
                                int64_t pMaxColumns) {
  std::vector<PlaneRun> runs;
  // The single run covers just the real pixels, while the split path below also walks the padding
  // positions up to pPlane.
  if (pHeight <= pMaxRows && pWidth <= pMaxColumns) {
    runs.push_back({0, pHeight, pWidth});
    return runs;
  }
  for (int64_t done = 0; done < pPlane;) {
    const int64_t count = std::min(pPlane - done, pMaxRows * pMaxColumns);
    // Searching down from the square root finds the divisor pair closest to a square, which is the
    // least likely to be clipped by either limit. It ends at 1 at the latest.
    int64_t g = static_cast<int64_t>(std::sqrt(static_cast<double>(count)));
    while (g > 1 && count % g != 0)
      --g;
    g = std::max<int64_t>(g, 1);
    const int64_t rows = std::min(pMaxRows, g);
    const int64_t columns = std::min(pMaxColumns, count / g);
    runs.push_back({done, rows, columns});
    done += std::max<int64_t>(1, rows * columns);
  }
  return runs;
}

} // namespace

// Emits a stand-alone activation, tiled over batch items, channel steps and plane runs. Integer
// tiles need one task; float16 tiles need one with the pooling block or a table task followed by a
// cast. An unsupported input type returns false before any task is added.
bool emitLutActivation(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
                       const onnc::ComputeOperator& pOp, QELVLut& pTable) {
  const onnc::Tensor& x = *static_cast<const onnc::Tensor*>(pOp.getInput(0));
  const onnc::Tensor& y = *static_cast<const onnc::Tensor*>(pOp.getOutput(0));
  const int kind = x.kind();
  if (kind != onnc::Value::kInt8 && kind != onnc::Value::kInt16 && kind != onnc::Value::kFloat16)
    return false;
  const std::array<int64_t, 4> d = extentsOf(x);
  const int64_t plane = alignedSurface(pContext, d[2] * d[3]);
  const QELVPrecisionInfo info = pContext.getPrecisionInfo(kind);
  const int64_t group = (pContext.atom_bits / 8) / ((info.bits + 7) / 8);
  const int64_t alignedC = alignUp(d[1], group);
  // The pool form scales float16 results in the task's own pooling block:
  // for tables that allow it over planes without padding positions, whose
  // tiles then take the channels computeTileSize gives.
  const int64_t pixels = d[2] * d[3];
  const bool poolForm = kind == onnc::Value::kFloat16 && pTable.saturating &&
                        (pixels <= 1 || pixels % pContext.surface_align == 0);
  int32_t maxWidth = pContext.tileWidth(), maxHeight = pContext.tileHeight();
  int32_t channelStep = pContext.tileChannels();
  if (poolForm)
    computeTileSize(pContext, maxWidth, maxHeight, channelStep, static_cast<int32_t>(d[3]),
                    static_cast<int32_t>(d[2]), static_cast<int32_t>(d[1]), true);
  // The limits are read after computeTileSize, which may have swapped or reduced them. The lower
  // bound of 1 keeps the channel loop from standing still.
  const int64_t maxRows = maxHeight, maxColumns = maxWidth, maxChannels = std::max(channelStep, 1);
  const uint16_t s = lutRescaleFactor(pTable);
  const std::vector<PlaneRun> runs = planeRuns(plane, d[2], d[3], maxRows, maxColumns);

  for (int64_t n = 0; n < d[0]; ++n)
    for (int64_t c0 = 0; c0 < d[1]; c0 += maxChannels) {
      const int64_t channels = std::min(maxChannels, d[1] - c0);
      for (const PlaneRun& r : runs) {
        const int32_t rows = static_cast<int32_t>(r.rows), columns = static_cast<int32_t>(r.columns);
        // The offset counts elements in atom-grouped layout and then converts to bytes. With plane
        // 64, group 8 and 2-byte elements, batch item 0, channel 8 and start 16 give (8 * 64 + 16
        // * 8) * 2 = 1280. Batch items lie alignedC channels apart, padding included.
        const uint32_t offset = static_cast<uint32_t>(((alignedC * n + c0) * plane + r.start * group) * info.bytes);
        std::shared_ptr<QELVRegisterTask> task = pContext.createRegisterTask();
        setupLutTask(pContext, task, columns, rows, static_cast<int32_t>(channels), static_cast<int32_t>(plane),
                     info);
        setupLutOutput(pTable, task, x, y, false);
        task->setReg5018TensorAddress(x.getName(), offset, 0, 0, 0);
        task->setReg4020TensorAddress(y.getName(), offset, 0, 0, 0);
        // A table whose key carries its parameters is named by its tasks.
        if (pTable.name != pOp.getTypeName().str())
          task->name = pTable.name;
        // The pass-through writes the tile as one flat plane: only a tile
        // whose bytes are one run (the whole plane, or one channel group)
        // and whose flat plane fits the block takes it.
        const bool oneRun = (r.start == 0 && r.rows * r.columns == plane) || alignUp(channels, group) == group;
        // The narrow form is assumed because setupLutTask sets the bit that setupPoolPassthrough
        // reads for it, so both compute the same plane.
        const bool fits = passthroughPlane(pContext, r.rows * r.columns * alignUp(channels, group), true).height <=
                          pContext.tileHeight();
        if (kind != onnc::Value::kFloat16) {
          pRecord->regTasks.push_back(task);
        } else if (poolForm && oneRun && fits) {
          setupPoolPassthrough(pContext, task, y, s, s);
          pRecord->regTasks.push_back(task);
        } else {
          // The table writes float32; a cast task brings it back to float16
          // in place, multiplying by s twice.
          PrecisionConverter widen(pContext);
          task->setReg4010Bits29_3(static_cast<uint32_t>(widen.outputInfo.prec_code));
          widen.applyToTask(task);
          // The table task has to be queued before its cast, which reads the results it leaves in
          // the output.
          pRecord->regTasks.push_back(task);
          std::shared_ptr<QELVRegisterTask> cast = pContext.createRegisterTask();
          setupLutTask(pContext, cast, columns, rows, static_cast<int32_t>(channels), static_cast<int32_t>(plane),
                       info);
          setupLutOutputStage(pContext, cast, s, s);
          cast->setReg5018TensorAddress(y.getName(), offset, 0, 0, 0);
          cast->setReg4020TensorAddress(y.getName(), offset, 0, 0, 0);
          pRecord->regTasks.push_back(cast);
        }
      }
    }
  uploadLutTable(pContext, pTable);
  return true;
}

// Adds the table stage to a task that already exists, keeping its cube and addresses, instead of
// creating tasks. Unsupported types, int16 among them here, return false before the task is
// touched.
bool emitFusedLutActivation(QELVTargetContext& pContext, const onnc::ComputeOperator& pActivation,
                            QELVLut& pTable, const std::shared_ptr<QELVRegisterTask>& pTask) {
  const onnc::Tensor& x = *static_cast<const onnc::Tensor*>(pActivation.getInput(0));
  const onnc::Tensor& y = *static_cast<const onnc::Tensor*>(pActivation.getOutput(0));
  const int kind = x.kind();
  if (kind != onnc::Value::kInt8 && kind != onnc::Value::kFloat16) {
    QELV_LOG_E("Lut dtype not support yet!");
    return false;
  }
  QELVRegisterTask& t = *pTask;
  // A float16 cube without padding positions whose table allows it takes
  // the pool form, unless the channel budget would cut the cube (the
  // fused task is not tiled).
  const int32_t width = static_cast<int32_t>(t.getReg4030Bits0_13()) + 1;
  const int32_t height = static_cast<int32_t>(t.getReg4034Bits0_13()) + 1;
  const int32_t depth = static_cast<int32_t>(t.getReg403CBits0_13()) + 1;
  bool poolForm = false;
  // The surface stride equals width times height just when the plane has no padding positions.
  if (kind == onnc::Value::kFloat16 && pTable.saturating &&
      static_cast<int64_t>(width) * height == static_cast<int64_t>(t.getReg4024Bits3_29())) {
    // The limits are computed only as a test. If any of them comes out smaller than the cube, the
    // pool form would need tiling and is not used.
    int32_t maxWidth = pContext.tileWidth(), maxHeight = pContext.tileHeight(), channels = pContext.tileChannels();
    computeTileSize(pContext, maxWidth, maxHeight, channels, width, height, depth, false);
    poolForm = maxWidth >= width && maxHeight >= height && channels >= depth;
  }
  const QELVPrecisionInfo info = pContext.getPrecisionInfo(kind);
  // The table stage of the task: its two stage bits cleared, the task kind
  // and both precisions those of the activation's input.
  t.setReg4060Bits0_1(0);
  t.setReg4070Bits0_1(0);
  // Must precede setupPoolPassthrough, which writes its own mode into the same field.
  t.setReg400CBits1_3(static_cast<uint32_t>(pContext.post_mode_default));
  t.setReg4010Bits26_3(static_cast<uint32_t>(info.prec_code));
  t.setReg4010Bits29_3(static_cast<uint32_t>(info.prec_code));
  setupLutOutput(pTable, pTask, x, y, true);
  t.name = pTable.name;
  if (poolForm && passthroughPlane(pContext, static_cast<int64_t>(width) * height * depth,
                                   t.getReg400CBits0_1() != 0).height <= pContext.tileHeight()) {
    const uint16_t s = lutRescaleFactor(pTable);
    setupPoolPassthrough(pContext, pTask, y, s, s);
  } else if (kind == onnc::Value::kFloat16) {
    // Without the pooling pass-through the task writes the table's float32
    // results into the output at twice its float16 offset; the pass after
    // the convolution (emitEluPostConvPass) scales them back.
    PrecisionConverter widen(pContext);
    t.setReg4010Bits29_3(static_cast<uint32_t>(widen.outputInfo.prec_code));
    t.setReg4020TensorAddress(y.getName(), 2 * t.getReg4020Bits0_32(), 0, 0, 0);
    widen.applyToTask(pTask);
  }
  uploadLutTable(pContext, pTable);
  return true;
}

// Entry point for the work that follows a fused convolution. It returns -1 when the pass does not
// apply, because the activation is no Elu or has no usable table, and otherwise the pass's own
// result.
int emitPostConvLutActivation(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                              const onnc::ComputeOperator& pActivation) {
  if (!onnc::Elu::isKind(&pActivation))
    return -1;
  std::unique_ptr<QELVLut> table = makeLiteLut(pActivation);
  if (!table)
    return -1;
  // Constness is cast away because the output's recorded NPU size is updated below.
  onnc::Tensor& y = *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pActivation.getOutput(0)));
  const onnc::Tensor& x = *static_cast<const onnc::Tensor*>(pActivation.getInput(0));
  if (x.kind() == onnc::Value::kFloat16) {
    // The convolution's tasks wrote float32 results at twice their float16
    // offsets: the output's buffer holds both.
    const int32_t own = pContext.reserveTensorMemory(y, 0);
    y.data->npuByteSize = pContext.reserveTensorMemory(y, own);
  }
  return emitEluPostConvPass(pContext, pRecord, pActivation, *table);
}

// Queues the tasks that bring the fused float32 results back to float16 within the output buffer.
// Returning 0 does not imply that tasks were added: other input types, and saturating tables on
// planes without padding, return 0 with nothing queued.
int emitEluPostConvPass(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
                        const onnc::ComputeOperator& pElu, const QELVLut& pTable) {
  const onnc::Tensor& x = *static_cast<const onnc::Tensor*>(pElu.getInput(0));
  const onnc::Tensor& y = *static_cast<const onnc::Tensor*>(pElu.getOutput(0));
  const std::array<int64_t, 4> d = extentsOf(y);
  const int64_t pixels = d[2] * d[3];
  const int64_t plane = pixels > 1 ? alignUp(pixels, pContext.surface_align) : pixels;
  if (x.kind() != onnc::Value::kFloat16 || !(!pTable.saturating || (pixels > 1 && plane != pixels)))
    return 0;
  // A plane one pixel wide is treated as a single row, so 100 x 1 becomes 1 row of 100 columns.
  // The positions keep their order in memory, and scaling does not depend on the shape.
  const int64_t pw = d[3] != 1 ? d[3] : d[2];
  const int64_t ph = d[3] != 1 ? d[2] : 1;
  const QELVPrecisionInfo info = pContext.getPrecisionInfo(onnc::Value::kFloat16);
  const int64_t group = (pContext.atom_bits / 8) / ((info.bits + 7) / 8);
  const uint16_t q = lutRescaleFactor(pTable);
  const int64_t maxRows = pContext.tileHeight(), maxColumns = pContext.tileWidth();
  const std::vector<PlaneRun> runs = planeRuns(plane, ph, pw, maxRows, maxColumns);
  // The pass writes float16 into the bytes of the float32 results it reads,
  // always below them. A task over several channel groups writes group g
  // over float32 results of groups before g; with one run per plane those
  // are read already, but with several runs group g of the first run would
  // land on the later runs of group g - 1, still unread: then every task
  // takes one channel group.
  const int64_t step = runs.size() > 1 ? group : pContext.tileChannels();
  const int64_t alignedC = alignUp(d[1], group);
  for (int64_t n = 0; n < d[0]; ++n)
    for (int64_t c0 = 0; c0 < d[1]; c0 += step) {
      const int64_t channels = std::min(d[1] - c0, step);
      for (const PlaneRun& r : runs) {
        // An element offset, shared by both addresses below. With plane 64, group 8, batch item 0,
        // channel 8 and start 0 it is 512: the task reads float32 from byte 2048 and writes
        // float16 to byte 1024.
        const int64_t o = alignedC * n * plane + c0 * plane + r.start * group;
        std::shared_ptr<QELVRegisterTask> task = pContext.createRegisterTask();
        setupLutTask(pContext, task, static_cast<int32_t>(r.columns), static_cast<int32_t>(r.rows),
                     static_cast<int32_t>(channels), static_cast<int32_t>(plane), info);
        setupLutOutputStage(pContext, task, q, q);
        task->setReg5018TensorAddress(y.getName(), static_cast<uint32_t>(2 * info.bytes * o), 0, 0, 0);
        task->setReg4020TensorAddress(y.getName(), static_cast<uint32_t>(info.bytes * o), 0, 0, 0);
        pRecord->regTasks.push_back(task);
      }
    }
  return 0;
}

} // namespace lite
} // namespace qelv
