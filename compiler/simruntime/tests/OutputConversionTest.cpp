//===- OutputConversionTest.cpp - Cast and unpack tasks of model outputs --===//
#include <onnc/Support/FatalError.h>
#include <qelv/Float16.h>
#include <qelv/Logging.h>
#include <qelv/QELVJob.h>
#include <qelv/QELVModel.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/regtask/QELVRegisterTask.h>
#include <qelv/simruntime/OutputConversion.h>

#include <gtest/gtest.h>

#include <string>

using namespace qelv;

namespace {

/// An NC1HWC2 tensor of the given packed dims and origin dims.
std::shared_ptr<QELVTensor> packed(const std::string& pName, uint8_t pType,
                                   std::vector<int32_t> pDims, std::vector<int32_t> pOrigin) {
  auto t = std::make_shared<QELVTensor>();
  t->name = pName;
  t->elemType = pType;
  t->layout = 64;
  t->category = 2;
  t->dims = std::move(pDims);
  t->preLayoutDims = std::move(pOrigin);
  // Type 3 counts one byte per element, type 10 two and the rest four. Multiplied by the packed
  // dims, padding included, an int8 {1, 2, 4, 4, 16} takes 512 bytes. No buffer is allocated, just
  // the size recorded.
  int32_t bytes = pType == 3 ? 1 : pType == 10 ? 2 : 4;
  for (int32_t d : t->dims)
    bytes *= d;
  t->npuByteSize = bytes;
  return t;
}

/// A sub-graph: tensor 0 the placeholder, 1 the input, 2 the NPU result
/// (NC1HWC2), read by the OutputOperator; the producer has one task.
struct Graph {
  std::shared_ptr<QELVSubGraph> g = std::make_shared<QELVSubGraph>();
  std::shared_ptr<QELVOperator> producer = std::make_shared<QELVOperator>();
  std::shared_ptr<QELVOperator> sink = std::make_shared<QELVOperator>();

  Graph(const std::string& pTarget, std::shared_ptr<QELVTensor> pResult, uint8_t pExecTarget = 2) {
    g->tensors.push_back(std::make_shared<QELVTensor>());
    g->tensors.push_back(packed("x", pResult->elemType, pResult->dims, pResult->preLayoutDims));
    g->tensors.push_back(pResult);
    producer->type = "Conv";
    producer->executionTarget = pExecTarget;
    producer->inputs = {1};
    producer->outputs = {2};
    auto task = createRegisterTask(pTarget, true);
    // This address patch on the result is what the pass has to redirect once a cast tensor takes
    // the result's place.
    task->setReg4020TensorAddress(pResult->name, 0x40);
    producer->regTasks.push_back(task);
    sink->type = "OutputOperator";
    sink->inputs = {2};
    g->operators = {producer, sink};
    g->inputs = {1};
    g->outputs = {2};
  }
};

} // namespace

TEST(OutputConversion, DerivedTensors) {
  QELVHwConfig v2("CORVU v2");
  auto s = packed("y", 3, {1, 2, 4, 4, 16}, {1, 3, 4, 5});
  s->scales = {0.5f};
  s->zeroPoints = {3};
  s->placementOffset = 128;
  QELVTensor u, c;
  makeUnpackTensor(*s, u);
  // The origin {1, 3, 4, 5} is in the order N, C, H, W, and the unpacked tensor moves the channels
  // last.
  EXPECT_EQ((std::vector<int32_t>{1, 4, 5, 3}), u.dims);
  EXPECT_EQ(u.dims, u.preLayoutDims);
  EXPECT_EQ(1, u.layout);
  EXPECT_EQ("y_unpack", u.name);
  // The byte size stays that of the packed source, 512, although the unpacked shape holds just 60
  // int8 values.
  EXPECT_EQ(s->npuByteSize, u.npuByteSize);
  EXPECT_EQ(128, u.placementOffset);
  EXPECT_EQ(s->scales, u.scales);
  EXPECT_NE(nullptr, u.bytes());

  // int8 to float16 on V2 (128-bit alignment): channel groups of 8.
  makeCastTensor(*s, c, v2, 10);
  // Two groups of 16 channels become four groups of 8, still 32 channels. At two bytes each the
  // size doubles from 512 to 1024.
  EXPECT_EQ((std::vector<int32_t>{1, 4, 4, 4, 8}), c.dims);
  EXPECT_EQ(64, c.layout);
  EXPECT_EQ(10, c.elemType);
  EXPECT_EQ("y_cast", c.name);
  EXPECT_EQ(2 * 4 * 4 * 4 * 8, c.npuByteSize);
  EXPECT_EQ(s->zeroPoints, c.zeroPoints);
}

TEST(OutputConversion, ConvertModes) {
  QELVHwConfig lite("CORVU Lite"), v2("CORVU v2");
  struct Row {
    const QELVHwConfig* config;
    int32_t in, out, mode;
  } rows[] = {
      {&lite, 8, 32, 5}, {&lite, 8, 16, 4}, {&lite, 32, 16, 1}, {&lite, 16, 8, 0},
      {&lite, 16, 16, 2}, {&v2, 8, 8, 2},   {&v2, 8, 16, -1},   {&v2, 32, 16, -1},
  };
  for (const Row& r : rows) {
    // Rows that expect -1 stand for pairs without a mode, and they expect to find this starting
    // value after the call.
    int32_t mode = -1;
    convertModeOfBits(*r.config, r.in, r.out, mode);
    EXPECT_EQ(r.mode, mode) << r.config->name << " " << r.in << " -> " << r.out;
  }
  // The same from a task's precision codes (int8 in, float16 out on V2).
  auto task = createRegisterTask("CORVU v2", true);
  // Both precision fields get the code of type 3, so the task describes the 8 to 8 bit case, for
  // which the table above also gives mode 2.
  task->setReg4010Bits26_3(static_cast<uint32_t>(v2.getPrecisionInfo(3).prec_code));
  task->setReg4010Bits29_3(static_cast<uint32_t>(v2.getPrecisionInfo(3).prec_code));
  // Starting from 0 makes sure the 2 below was written by the call.
  int32_t mode = 0;
  getTaskConvertMode(v2, *task, mode);
  EXPECT_EQ(2, mode);

  EXPECT_EQ(1, computeSizeE(v2, 8, 16));
  EXPECT_EQ(0, computeSizeE(v2, 16, 8));
  EXPECT_EQ(3, computeSizeE(v2, 8, 32));
  EXPECT_EQ(1, computeSizeE(lite, 8, 32)); // a 32-bit output counts 2 bytes on Lite
  // The result is a quotient less one: 4 - 1 = 3 here. A 32-bit output makes the quotient four
  // times as large, 16, and the 15 in the message below is again one less.
  EXPECT_EQ(3, computeSizeEFromConfig(v2, 8, 8, 1));
  // Caught by hand instead of with EXPECT_THROW because the text of the message is checked too.
  try {
    computeSizeEFromConfig(v2, 8, 32, 1);
    FAIL() << "a quotient above 8 is refused";
  } catch (const onnc::FatalError& e) {
    EXPECT_STREQ("config size_e: 15, NPU not support!", e.what());
  }
}

TEST(OutputConversion, UnpackTasksCoverEveryUnit) {
  QELVHwConfig v2("CORVU v2");
  struct Row {
    int32_t H, W;
    std::vector<int32_t> units;
  } rows[] = {{4, 5, {8, 8, 4}}, {4, 4, {8, 8}}, {1, 1, {1}}};
  for (const Row& r : rows) {
    auto s = packed("y", 10, {1, 1, r.H, r.W, 8}, {1, 6, r.H, r.W});
    Graph graph("CORVU v2", s);
    QELVTensor u;
    makeUnpackTensor(*s, u);
    // Index 3 for y_unpack comes from this table alone, as u is never added to the graph. The
    // patches are expected to carry the table's number.
    TensorNameTable table{{"y", 2}, {"y_unpack", 3}};
    addUnpackTasks(*graph.g, *graph.producer, v2, *s, u, table);
    // The extra one is the producer's own task, which stays in front.
    ASSERT_EQ(1 + r.units.size(), graph.producer->regTasks.size());
    for (size_t i = 0; i < r.units.size(); ++i) {
      QELVRegisterTask& t = *graph.producer->regTasks[1 + i];
      EXPECT_EQ(uint32_t(r.units[i] - 1), t.getReg4030Bits0_13());
      // The positions that the task does not cover: with 20 in total the three tasks give 12, 12
      // and 16.
      EXPECT_EQ(uint32_t(r.H * r.W - r.units[i]), t.getReg504CBits3_29());
      EXPECT_EQ(uint32_t(6 * 2 / 2 - 1), t.getReg403CBits0_13()); // 6 float16 channels
      // Task i starts at unit 8 i in both tensors (the shorter last one too).
      EXPECT_EQ(int32_t(8 * i * 8 * 2), t.patches.at("0x5018").value);
      EXPECT_EQ(int32_t(8 * i * 6 * 2), t.patches.at("0x4020").value);
      EXPECT_EQ(2, t.patches.at("0x5018").tensorIndex);
      EXPECT_EQ(3, t.patches.at("0x4020").tensorIndex);
      const QELVTensor& words = *graph.g->tensors.at(t.auxWord0);
      EXPECT_EQ(7, words.category);
      EXPECT_EQ(13, words.elemType);
      EXPECT_GT(words.size, 0u);
      // Command words take 8 bytes, so another remainder would mean a partial command.
      EXPECT_EQ(0u, words.size % 8);
    }
  }

  // Two dims are too few for a packed tensor, and the second case has proper packed dims but a
  // one-dimensional origin shape. Both must throw.
  auto flat = packed("y", 10, {1, 8}, {1, 8});
  Graph graph("CORVU v2", flat);
  QELVTensor u;
  EXPECT_THROW(addUnpackTasks(*graph.g, *graph.producer, v2, *flat, u, {}), onnc::FatalError);
  auto shapeless = packed("y", 10, {1, 1, 2, 2, 8}, {8});
  EXPECT_THROW(addUnpackTasks(*graph.g, *graph.producer, v2, *shapeless, u, {}), onnc::FatalError);
}

TEST(OutputConversion, ConvertOutputsRedirectsAndAddsTasks) {
  Logging::s_GlobalLogLevel = 0;
  auto y = packed("y", 3, {1, 1, 2, 2, 16}, {1, 16, 2, 2});
  y->scales = {0.25f};
  y->zeroPoints = {-3};
  Graph graph("CORVU v2", y);
  // The list shares the graph's pointer, so the changes made by the pass can be read through
  // graph.g.
  QELVJob::SubGraphList graphs{graph.g};
  ASSERT_EQ(0, QELVJob::convertOutputs(graphs, "CORVU v2", 1)); // to float32

  // Tensor 3 the cast result, 4 the unpacked one; the outputs moved to 4.
  const auto& tensors = graph.g->tensors;
  // At least five, because the command tensors of the added tasks also go into this list, behind
  // the cast and unpacked tensors.
  ASSERT_GE(tensors.size(), 5u);
  EXPECT_EQ("y_cast", tensors[3]->name);
  EXPECT_EQ(1, tensors[3]->elemType);
  EXPECT_EQ("y_unpack", tensors[4]->name);
  EXPECT_EQ(std::vector<int32_t>{4}, graph.g->outputs);
  EXPECT_EQ(std::vector<int32_t>{4}, graph.producer->outputs);
  EXPECT_EQ(std::vector<int32_t>{4}, graph.sink->inputs);

  // The producer's own task writes the cast tensor now; a conversion task
  // and a dequantising task per batch item, then the unpack tasks (4 units).
  const auto& tasks = graph.producer->regTasks;
  // The producer's task, a conversion, a scaling and one unpack task, since 2 x 2 = 4 positions
  // fit in a single task.
  ASSERT_EQ(4u, tasks.size());
  EXPECT_EQ("y_cast", tasks[0]->patches.at("0x6070").tensorName);
  EXPECT_EQ(3, tasks[0]->patches.at("0x6070").tensorIndex);
  QELVRegisterTask& convert = *tasks[1];
  // The conversion still reads the name y: the producer's raw result keeps that tensor, and the
  // converted values go to index 3.
  EXPECT_EQ("y", convert.patches.at("0x5018").tensorName);
  EXPECT_EQ(3, convert.patches.at("0x4020").tensorIndex);
  QELVRegisterTask& scale = *tasks[2];
  EXPECT_EQ(floatToHalfBits(0.25f), scale.getReg4048Bits16_16_lite());
  EXPECT_EQ(0x40400000u, scale.getReg4044Bits0_32_lite()); // float 3.0 = -zero point
  EXPECT_EQ(uint32_t(4 - 1), tasks[3]->getReg4030Bits0_13());
  for (size_t i = 1; i < tasks.size(); ++i)
    EXPECT_EQ(7, tensors.at(tasks[i]->auxWord0)->category);

  // Converted once: a second pass finds nothing in NC1HWC2 to convert.
  const size_t count = tensors.size();
  QELVJob::convertOutputs(graphs, "CORVU v2", 1);
  EXPECT_EQ(count, graph.g->tensors.size());
}

TEST(OutputConversion, RequantisingScaleTask) {
  QELVHwConfig v2("CORVU v2");
  auto s = packed("y", 3, {1, 1, 2, 2, 16}, {1, 16, 2, 2});
  s->scales = {0.5f};
  s->zeroPoints = {2};
  auto c = std::make_shared<QELVTensor>();
  makeCastTensor(*s, *c, v2, 5); // int16
  // makeCastTensor carried over the source's scale and zero point, so they are replaced here to
  // force a real change of scale.
  c->scales = {0.125f};
  c->zeroPoints = {-1};
  Graph graph("CORVU v2", s);
  addCastTasks(*graph.g, *graph.producer, v2, *s, *c, {{"y", 2}, {"y_cast", 3}});
  ASSERT_EQ(3u, graph.producer->regTasks.size());
  QELVRegisterTask& scale = *graph.producer->regTasks[2];
  int16_t m = 0;
  int32_t shift = 0;
  // The factor is 0.5 / 0.125 = 4. A source code of 10 stands for (10 - 2) x 0.5 = 4.0 and becomes
  // (10 - 2) x 4 - 1 = 31, so the task subtracts 2, multiplies and then adds -1.
  floatToFixed16(m, shift, 4.0f);
  // Going through uint16_t keeps a negative mantissa from being sign-extended to 32 bits before
  // the comparison.
  EXPECT_EQ(uint32_t(uint16_t(m)), scale.getReg4048Bits16_16_lite());
  EXPECT_EQ(uint32_t(shift & 0x3F), scale.getReg4048Bits8_6_lite());
  EXPECT_EQ(uint32_t(-2), scale.getReg4044Bits0_32_lite());
  EXPECT_EQ(uint32_t(-1), scale.getReg4064Bits0_32());
}

TEST(OutputConversion, OnlyNpuOperatorsInAnotherTypeAreConverted) {
  struct Row {
    uint8_t execTarget, elemType, layout;
    // Each row breaks one condition: an operator with execution target 0, a result already in the
    // requested type, and a result that is not in layout 64.
    int32_t type;
  } rows[] = {{0, 3, 64, 1}, {2, 1, 64, 1}, {2, 3, 1, 1}};
  for (const Row& r : rows) {
    auto y = packed("y", r.elemType, {1, 1, 2, 2, 16}, {1, 16, 2, 2});
    y->layout = r.layout;
    Graph graph("CORVU v2", y, r.execTarget);
    EXPECT_FALSE(needsOutputCast(graph.g->tensors, *graph.producer, 2, int8_t(r.type)));
    QELVJob::convertOutputs({graph.g}, "CORVU v2", r.type);
    // An unchanged count shows that neither derived tensors nor command tensors were added.
    EXPECT_EQ(3u, graph.g->tensors.size());
    EXPECT_EQ(std::vector<int32_t>{2}, graph.g->outputs);
  }
  auto y = packed("y", 3, {1, 1, 2, 2, 16}, {1, 16, 2, 2});
  Graph graph("CORVU v2", y);
  // Index 9 lies beyond the three tensors, and the lookup must throw instead of reading past the
  // list.
  graph.producer->outputs = {9};
  EXPECT_THROW(needsOutputCast(graph.g->tensors, *graph.producer, 9, 1), std::out_of_range);
}

TEST(OutputConversion, EveryGenerationAndCastKind) {
  // (source type, output type, cast tasks per batch item): int8 and float16
  // sources to float32, int8, int16 and float16.
  struct Kind {
    uint8_t from;
    int32_t to;
    size_t castTasks;
  } kinds[] = {{3, 1, 2}, {10, 1, 1}, {10, 3, 2}, {3, 5, 2}, {3, 10, 2}};
  // The names differ in letter case on purpose of coverage: each spelling has to resolve to its
  // generation.
  for (const char* target : {"CORVU Lite", "CORVU v2", "CORVU t3", "CORVU T4"}) {
    for (const Kind& k : kinds) {
      auto y = packed("y", k.from, {2, 1, 3, 3, 16}, {2, 16, 3, 3});
      y->scales = {0.5f};
      Graph graph(target, y);
      // int8 to float32 gives 1 + 2 x 2 + 2 = 7 tasks, and float16 to float32, with one cast task
      // per item, gives 5.
      ASSERT_NO_THROW(QELVJob::convertOutputs({graph.g}, target, k.to)) << target;
      // Two batch items; 9 units of the unpack: two tasks.
      EXPECT_EQ(1 + 2 * k.castTasks + 2, graph.producer->regTasks.size()) << target << " " << k.to;
      EXPECT_EQ(std::vector<int32_t>{4}, graph.g->outputs);
      // Each item's conversion writes the cast tensor: converting the second
      // item leaves the first item's tasks where they were.
      size_t writers = 0;
      for (const auto& task : graph.producer->regTasks)
        for (const auto& patch : task->patches)
          writers += patch.second.tensorName == "y_cast" ? 1 : 0;
      if (k.from == 10 && k.to == 3)
        EXPECT_EQ(2u, writers) << target;
      // Starts at 1 to pass over the producer's own task, which has no command tensor of this kind
      // assigned by the pass.
      for (size_t i = 1; i < graph.producer->regTasks.size(); ++i) {
        const auto& task = graph.producer->regTasks[i];
        EXPECT_EQ(7, graph.g->tensors.at(task->auxWord0)->category);
        // Indexes 0 and 1 are the placeholder and the graph's input, so an added task that
        // referred to them would be reading or writing the wrong tensor.
        for (const auto& patch : task->patches)
          EXPECT_GE(patch.second.tensorIndex, 2) << target << " " << patch.first << " " << patch.second.tensorName << " task " << i << " to " << k.to;
      }
    }
  }
}
