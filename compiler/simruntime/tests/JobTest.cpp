//===- JobTest.cpp - The simulation job's command buffers and bindings ----===//
#include <qelv/Logging.h>
#include <qelv/QELVJob.h>
#include <qelv/QELVModel.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetOptions.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/IntegerRules.h>
#include <qelv/regtask/QELVRegisterTask.h>
#include <qelv/regtask/RegCommand.h>
#include <qelv/testing/Captured.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace qelv;

namespace {

// Builds small one-operator models, has the job turn their register tasks into a command buffer
// and a task buffer, and compares the resulting words with hand-worked values. The later tests
// patch addresses and normalisation values into words that were already encoded, so a build, or
// hand-made command references, must come before any update. Task records are read byte by byte in
// little-endian order, and the cast on the top byte keeps its shift by 24 out of signed overflow.
// The global log level is shared by the tests, so each one that lowers it sets it back to 0.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return le32(p) | uint64_t(le32(p + 4)) << 32; }

/// A tensor of n register entries (register 0x1000 + 4i, value i).
std::shared_ptr<QELVTensor> commands(int pCount, uint16_t pFirstReg = 0x4000) {
  auto t = std::make_shared<QELVTensor>();
  t->category = kCategoryRegCmd;
  t->elemType = 13;
  t->allocate(8 * pCount, kCpuMemory, 0);
  auto* e = reinterpret_cast<RegEntry*>(t->bytes());
  // With the default first register, commands(3) addresses 0x4000, 0x4004 and 0x4008 with the
  // values 0, 1 and 2, so a word's position can be told from its content.
  for (int i = 0; i < pCount; ++i)
    e[i] = RegEntry{0, static_cast<uint16_t>(pFirstReg + 4 * i), static_cast<uint32_t>(i)};
  return t;
}

// The smallest model a job accepts here: one sub-graph with one operator. Tests add tensors and
// tasks before they call initFromModel and buildTaskCommandBuffers. The members are shared
// pointers, so a change made through graph or op is also seen through model.
struct Fixture {
  std::shared_ptr<QELVModel> model = std::make_shared<QELVModel>();
  std::shared_ptr<QELVSubGraph> graph = std::make_shared<QELVSubGraph>();
  std::shared_ptr<QELVOperator> op = std::make_shared<QELVOperator>();

  explicit Fixture(const std::string& pTarget) {
    model->target = pTarget;
    model->generation = parseTargetGeneration(pTarget);
    // Slot 0 is taken by an empty tensor, so the command tensors that tasks refer to start at
    // index 1 or later.
    graph->tensors.push_back(std::make_shared<QELVTensor>());
    op->name = "Conv:c";
    graph->operators.push_back(op);
    model->subGraphs.push_back(graph);
  }
  std::shared_ptr<QELVRegisterTask> addTask(int pCommands, uint32_t pEnable = 3) {
    auto task = createRegisterTask(model->target, false);
    // The index must be read before the push below: the size at this point is the slot the new
    // command tensor will get.
    task->auxWord0 = static_cast<uint32_t>(graph->tensors.size());
    task->blockEnableMirror = pEnable;
    graph->tensors.push_back(commands(pCommands));
    op->regTasks.push_back(task);
    return task;
  }
};

} // namespace

TEST(Job, CreationAndInitialState) {
  Logging::s_GlobalLogLevel = 0;
  EXPECT_NE(nullptr, createJob(0x54524545));
  EXPECT_NE(nullptr, dynamic_cast<QELVJobV2*>(createJob(0x46495245).get()));
  // The expectation inside the lambda still counts for this test, while the captured text is
  // checked afterwards.
  const std::string err = qelv::testing::stderrOf([] { EXPECT_EQ(nullptr, createJob(1)); });
  EXPECT_NE(std::string::npos, err.find("Meet unsupported target type: 0x1")) << err;
  QELVJob job;
  EXPECT_EQ(-1, job.inFenceFd);
  EXPECT_EQ(-1, job.outFenceFd);
  EXPECT_TRUE(job.submitFlag1 && job.submitFlag4 && !job.useInFence && !job.noWait);
  EXPECT_EQ(nullptr, job.commandBuffer);
  Fixture f("CORVU t4");
  EXPECT_EQ(0, job.initFromModel(f.model, f.model->subGraphs));
  EXPECT_EQ(0x54524549u, job.targetType());
  EXPECT_EQ("t4", job.regTask->generation);
}

TEST(Job, OneTaskOnT3) {
  Fixture f("CORVU t3");
  f.addTask(10);
  QELVJob job;
  job.initFromModel(f.model, f.model->subGraphs);
  ASSERT_EQ(0, job.buildTaskCommandBuffers(f.model->subGraphs));
  // Ten commands and four closing words make 14, padded to 16 words of 8 bytes. A task of four
  // commands needs no padding, since 4 + 4 is already 8.
  ASSERT_EQ(16u * 8, job.commandBuffer->size);
  const auto* w = reinterpret_cast<const uint64_t*>(job.commandBuffer->bytes());
  EXPECT_EQ(encodeRegCommand(0, 0x4000), w[0]);
  // The words for registers 0x0010 and 0x0014 link to a following task. With a single task there
  // is none, so both carry 0.
  EXPECT_EQ(encodeRegCommand(0, 0x0010), w[10]);
  EXPECT_EQ(encodeRegCommand(0, 0x0014), w[11]);
  EXPECT_EQ(0x0041000000000000ull, w[12]);
  // The value field lies in bits 16 to 47 of a command word: here it is 3, the enable value that
  // addTask sets by default, for register 0x0008.
  EXPECT_EQ(0x0081000000030008ull, w[13]);
  EXPECT_EQ(0u, w[14]);
  // One task record takes 40 bytes. The checks below read the enable value at byte 8, the command
  // count at byte 24 and the command offset at byte 32.
  ASSERT_EQ(40u, job.taskBuffer->size);
  const uint8_t* r = job.taskBuffer->bytes();
  EXPECT_EQ(3u, le32(r + 8));
  EXPECT_EQ(0x1FFFFu, le32(r + 16));
  EXPECT_EQ(10u, le32(r + 24));
  EXPECT_EQ(0u, le32(r + 28));
  EXPECT_EQ(0u, le64(r + 32));
}

TEST(Job, ChainedTasksOnV2AndLite) {
  Fixture f("CORVU v2");
  f.addTask(10);
  f.addTask(4)->emitMask = 0x3C0;
  QELVJob job;
  job.initFromModel(f.model, f.model->subGraphs);
  ASSERT_EQ(0, job.buildTaskCommandBuffers(f.model->subGraphs));
  const auto* w = reinterpret_cast<const uint64_t*>(job.commandBuffer->bytes());
  // The second task starts after the first one's 16 words, so the link holds byte offset 16 x 8 =
  // 128. The same number is expected at byte 32 of the second record.
  EXPECT_EQ(encodeRegCommand(128, 0x0010), w[10]);
  EXPECT_EQ(encodeRegCommand(3, 0x0014), w[11]);
  EXPECT_EQ((16u + 8u) * 8, job.commandBuffer->size);
  EXPECT_EQ(0x300u, le32(job.taskBuffer->bytes() + 40 + 12));
  EXPECT_EQ(128u, le64(job.taskBuffer->bytes() + 40 + 32));
  // Relocation moves every chain address.
  job.offsetReg0010Values(0x100);
  EXPECT_EQ(encodeRegCommand(128 + 0x100, 0x0010), w[10]);
  EXPECT_EQ(encodeRegCommand(3, 0x0014), w[11]);

  Fixture lite("CORVU lite");
  lite.addTask(4);
  lite.addTask(4)->emitMask = 0x100;
  QELVJob l;
  l.initFromModel(lite.model, lite.model->subGraphs);
  ASSERT_EQ(0, l.buildTaskCommandBuffers(lite.model->subGraphs));
  const auto* lw = reinterpret_cast<const uint64_t*>(l.commandBuffer->bytes());
  // Four commands put the link words at positions 4 and 5. The following task has the same four
  // commands as on v2, yet this generation expects 7 where v2 expects 3.
  EXPECT_EQ(encodeRegCommand(7, 0x0014), lw[5]);
  EXPECT_EQ(0u, le32(l.taskBuffer->bytes() + 40 + 12));
}

TEST(Job, AuxiliaryCommandsInChunks) {
  Fixture f("CORVU lite");
  auto task = f.addTask(2);
  // As in addTask, the index is taken before the tensor is pushed. The auxiliary commands land in
  // slot 2, behind the task's own commands in slot 1.
  task->auxWord1 = static_cast<uint32_t>(f.graph->tensors.size());
  f.graph->tensors.push_back(commands(2048, 0x2000));
  QELVJob job;
  job.initFromModel(f.model, f.model->subGraphs);
  ASSERT_EQ(0, job.buildTaskCommandBuffers(f.model->subGraphs));
  // 2048 auxiliary commands split into chunks of 1024 give two records, placed ahead of the record
  // of the task itself. The two extra ones are also counted in the operator's extraTaskCount.
  ASSERT_EQ(3u * 40, job.taskBuffer->size);
  const uint8_t* r = job.taskBuffer->bytes();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(0x18u, le32(r + 40 * i + 8));
    EXPECT_EQ(0x300u, le32(r + 40 * i + 12));
    EXPECT_EQ(1024u, le32(r + 40 * i + 24));
    EXPECT_EQ(1024u * i, le32(r + 40 * i + 28));
  }
  EXPECT_EQ(2, f.op->extraTaskCount);
}

TEST(Job, AddressUpdatesAndBindings) {
  Fixture f("CORVU v2");
  auto in = std::make_shared<QELVTensor>();
  in->name = "x";
  in->category = kCategoryOutput;
  // bindInternalTensors adds this offset to its base, so base 0x2000 gives 0x2040 for the first
  // patch further down.
  in->placementOffset = 0x40;
  in->npuByteSize = 64;
  f.graph->tensors.push_back(in);
  auto task = f.addTask(3);
  task->addAddressPatch("x", 0x4000, 1, 0, 0, 0, 0);
  // The fourth argument is added to the tensor's address: with x at 0x1000 this register receives
  // 0x1000 + 64 = 0x1040.
  task->addAddressPatch("x", 0x4004, 1, 64, 0, 0, 0);
  QELVJob job;
  job.initFromModel(f.model, f.model->subGraphs);
  ASSERT_EQ(0, job.buildTaskCommandBuffers(f.model->subGraphs));
  ASSERT_TRUE(job.hasAddressInfo("x"));
  EXPECT_EQ(0, job.updateTensorAddress("x", 0x1000));
  const auto* w = reinterpret_cast<const uint64_t*>(job.commandBuffer->bytes());
  EXPECT_EQ(encodeRegCommand(0x1000, 0x4000), w[0]);
  EXPECT_EQ(encodeRegCommand(0x1040, 0x4004), w[1]);
  EXPECT_EQ(-1, job.updateTensorAddress("y", 0));
  ASSERT_EQ(0, job.bindInternalTensors(nullptr, 0, 0x2000, -1));
  EXPECT_EQ(encodeRegCommand(0x2040, 0x4000), w[0]);
  // Later code must fetch the tensor from the graph again, because the pointer held in the
  // variable no longer refers to the object in the slot.
  EXPECT_NE(in, f.graph->tensors[1]) << "the slot holds a bound copy";
  EXPECT_EQ(0x2040u, f.graph->tensors[1]->offset);

  CommandRef none;
  EXPECT_EQ(-1, job.updateCommandValue(none, 1));
  RegEntry e{0, 0x4020, 0};
  // The 32-bit value in the middle is 0x12340000 before the call and 0x100 after it. It is
  // replaced whole, with the upper 16 bits and the register number kept, and the RegEntry has to
  // follow so that both forms agree.
  uint64_t word = 0x1001123400004020ull;
  EXPECT_EQ(0, job.updateCommandValue(CommandRef{&e, &word}, 0x100));
  EXPECT_EQ(0x1001000001004020ull, word);
  EXPECT_EQ(0x100u, e.value);
}

TEST(Job, AfterProcessingAddressesOfTheOperatorsOutput) {
  Fixture f("CORVU v2");
  f.op->type = "cxAfterProc"; // its compute operator's type, as the model build writes it
  // Word 2, the 64, divides the output: patches below that offset belong to the first part and
  // those past it to the second. Words 0 and 3 are the ones handed back to the caller.
  f.op->paramWords = {3, 9, 64, 256};
  auto y = std::make_shared<QELVTensor>();
  y->name = "y";
  y->category = kCategoryOutput;
  f.graph->tensors.push_back(y);
  f.op->outputs = {1};
  auto task = f.addTask(3);
  task->addAddressPatch("y", 0x4000, 1, 0, 0, 0, 0);   // the unpacked values
  task->addAddressPatch("y", 0x4004, 1, 96, 0, 0, 0);  // past word 2: the float32 part
  QELVJob job;
  job.initFromModel(f.model, f.model->subGraphs);
  ASSERT_EQ(0, job.buildTaskCommandBuffers(f.model->subGraphs));
  const auto* w = reinterpret_cast<const uint64_t*>(job.commandBuffer->bytes());
  // Saved so that the first update can be shown to leave the second part's word alone.
  const uint64_t upper = w[1];
  auto dest = std::make_shared<QELVTensor>();
  dest->offset = 0x100;
  dest->deviceAddress = 0x10000;
  std::vector<int32_t> words;
  ASSERT_EQ(0, job.updateAfterProcAddress("y", dest, words, false));
  EXPECT_EQ((std::vector<int32_t>{3, 256}), words);
  EXPECT_EQ(encodeRegCommand(0x10100, 0x4000), w[0]);
  EXPECT_EQ(upper, w[1]);
  // Emptied between calls so that each comparison sees the words of one call.
  words.clear();
  ASSERT_EQ(0, job.updateAfterProcAddress("y", dest, words, true));
  EXPECT_EQ((std::vector<int32_t>{3, 256}), words);
  // The second part is addressed relative to its own start: 0x10100 + 96 - 64 = 0x10120.
  EXPECT_EQ(encodeRegCommand(0x10100 + 96 - 64, 0x4004), w[1]);
  // Another operator's tensor is passed over.
  words.clear();
  EXPECT_EQ(0, job.updateAfterProcAddress("x", dest, words, false));
  EXPECT_TRUE(words.empty());
}

TEST(Job, SubmissionInBatches) {
  Fixture f("CORVU v2");
  QELVJob job;
  job.initFromModel(f.model, f.model->subGraphs);
  // The task buffer is set by hand, since submission is tested here without building any commands.
  job.taskBuffer = std::make_shared<QELVTensor>();
  job.taskBuffer->allocate(40 * 5000, kCpuMemory, 0);
  EXPECT_EQ(5000, job.submitTasks(0, 5000, false));
  EXPECT_EQ(0, job.submitTasks(0, 0, false));
  Logging::s_GlobalLogLevel = -1;
  // Records run from 0 to 4999, so a batch starting at 5000 lies past the end and submits nothing.
  EXPECT_EQ(0, job.submitBatch(5000, 1, 1));
  Logging::s_GlobalLogLevel = 0;
}

TEST(Job, NormalizationParameters) {
  std::vector<int32_t> mul(4), shift(4), off(4);
  // The factor is 1 / (128 x 1/128) = 1 and the offset is -128 / 1 = -128. The factor is checked
  // as mantissa over a power of two, with a tolerance, so the test does not fix one particular
  // pair.
  ASSERT_EQ(0, QELVJob::computeNormalizeParams({128}, {128}, 0, 1, mul, 1.0f / 128, shift, off, false));
  EXPECT_EQ(-128, off[0]);
  EXPECT_NEAR(1.0, mul[0] / std::pow(2.0, shift[0]), 1e-4);
  ASSERT_EQ(0, QELVJob::computeNormalizeParams({0, 0, 0}, {1, 1, 1}, 0, 3, mul, 1.0f, shift, off, false));
  EXPECT_EQ(0, off[2]);
  Logging::s_GlobalLogLevel = -1;
  // Two channels are requested but one mean and one deviation are given, which has to be refused.
  EXPECT_EQ(-1, QELVJob::computeNormalizeParams({0}, {1}, 0, 2, mul, 1.0f, shift, off, false));
  Logging::s_GlobalLogLevel = 0;
  // Offsets round to nearest, ties to even.
  ASSERT_EQ(0, QELVJob::computeNormalizeParams({2.5f, -3.5f}, {1, 1}, 0, 2, mul, 1.0f, shift, off, false));
  EXPECT_EQ(-2, off[0]);
  EXPECT_EQ(4, off[1]);
  // A factor 1 / (std x scale) below 2^15 is a 16-bit mantissa and a shift
  // of 0 or more; at and past 2^15 the registers cannot hold it.
  ASSERT_EQ(0, QELVJob::computeNormalizeParams({0}, {0.5f}, 0, 1, mul, 1e-4f, shift, off, false));
  // 1 / (0.5 x 0.0001) = 20000 fits the mantissa directly, so no shift is needed. Halving the
  // deviation gives 40000, which is refused below.
  EXPECT_EQ(20000, mul[0]);
  EXPECT_EQ(0, shift[0]);
  Logging::s_GlobalLogLevel = -1;
  EXPECT_EQ(-1, QELVJob::computeNormalizeParams({0}, {0.25f}, 0, 1, mul, 1e-4f, shift, off, false));
  // The second channel's factor is exactly 2^15, so one channel out of range refuses the whole
  // call even though the first is fine.
  EXPECT_EQ(-1, QELVJob::computeNormalizeParams({0, 0}, {1, 1.0f / 32768}, 0, 2, mul, 1.0f, shift, off, false));
  Logging::s_GlobalLogLevel = 0;
}

namespace {

/// The conversion registers that updateNormalize writes for a three-channel
/// input x of pixels (uint8) of scale pScale and zero point pZeroPoint, read
/// back through a fresh task of the generation: {channel 0's offset field,
/// its mantissa, its shift}; the job's result in pResult.
std::vector<uint32_t> normalised(const std::string& pTarget, float pMean, float pStd, float pScale,
                                 int32_t pZeroPoint, int32_t& pResult) {
  Fixture f(pTarget);
  auto job = std::make_unique<QELVJob>();
  job->initFromModel(f.model, f.model->subGraphs);
  // The references below point into these local arrays, so the arrays must stay alive until
  // updateNormalize has returned and the values have been read.
  RegEntry entries[9] = {};
  uint64_t words[9] = {};
  NormalizeRefs refs;
  for (int i = 0; i < 9; ++i)
    refs.refs[i] = CommandRef{&entries[i], &words[i]};
  // The key has to equal the input's name, since that is what ties the tensor to its command
  // references.
  job->normalizeInfo["x"] = {refs};
  QELVTensor input, source;
  input.name = "x";
  input.elemType = 2;
  input.preLayoutDims = {1, 3, 8, 8};
  input.scales = {pScale};
  input.zeroPoints = {pZeroPoint};
  source.elemType = 2;
  QELVNormalize norm;
  norm.means = {pMean, pMean, pMean};
  norm.stds = {pStd, pStd, pStd};
  pResult = job->updateNormalize(source, input, norm);
  // Loading the raw values into a task of the same generation leaves the position of each field to
  // that generation's own getters.
  auto t = createRegisterTask(pTarget, false);
  t->setReg104CRaw(entries[0].value, 0);
  t->setReg1050Raw(entries[1].value, 0);
  t->setReg1054Raw(entries[2].value, 0);
  t->setReg1058Raw(entries[3].value, 0);
  t->setReg105CRaw(entries[4].value, 0);
  return {t->getReg1050Bits0_16(), t->getReg1050Bits16_16(), t->getReg104CBits4_6()};
}

} // namespace

TEST(Job, TheNormalisationOfPixelsIsWrittenWholeInItsFields) {
  // mean 123.675, std 58.395 on codes of scale 0.0187, zero point -14: the
  // offset -14 - 123.675 / (58.395 x 0.0187) = -127 (negative in every
  // generation); T3 holds it at the factor's scale, in 32 bits.
  const InputConversion c = inputConversion(58.395f, 123.675f, 0.0187f, -14);
  ASSERT_EQ(-127, c.offset);
  for (const char* target : {"CORVU v2", "CORVU t3", "CORVU t4", "CORVU Lite"}) {
    int32_t result = 0;
    const std::vector<uint32_t> got = normalised(target, 123.675f, 58.395f, 0.0187f, -14, result);
    EXPECT_EQ(1, result) << target;
    const bool t3 = std::string(target) == "CORVU t3", wide = t3 || std::string(target) == "CORVU t4";
    // Multiplying by a power of two in 64 bits avoids shifting a negative number and leaves room
    // for the scaled offset.
    const int64_t offset = t3 ? int64_t(c.offset) * (int64_t(1) << c.shift) : c.offset;
    // Narrow generations return the 16-bit pattern unsigned: -127 reads as 65409, and the cast to
    // int16_t restores the sign.
    EXPECT_EQ(offset, wide ? int64_t(int32_t(got[0])) : int64_t(int16_t(got[0]))) << target;
    EXPECT_EQ(uint32_t(c.mantissa), got[1]) << target;
    EXPECT_EQ(uint32_t(c.shift), got[2]) << target;
  }
  // An offset past 16 bits (-35000: mean 3.5 on a step of 10^-4) is refused
  // where the field has 16 bits, and written whole in T4's 32.
  int32_t result = 0;
  const std::string err = qelv::testing::stderrOf([&] { normalised("CORVU v2", 3.5f, 1.0f, 1e-4f, 0, result); });
  EXPECT_EQ(-1, result);
  EXPECT_NE(std::string::npos, err.find("does not fit the 16-bit field")) << err;
  EXPECT_NE(std::string::npos, err.find("failed to update normalize parameters")) << err;
  const std::vector<uint32_t> t4 = normalised("CORVU t4", 3.5f, 1.0f, 1e-4f, 0, result);
  EXPECT_EQ(1, result);
  // -35000 is below the 16-bit minimum of -32768, so reading it back intact shows that the full
  // field was written.
  EXPECT_EQ(-35000, int32_t(t4[0]));
}
