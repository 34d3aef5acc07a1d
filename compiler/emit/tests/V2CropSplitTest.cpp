//===- V2CropSplitTest.cpp - Crop, split, slice, batch norm, checks -------===//
#include <qelv/emit/v2/V2Elementwise.h>
#include <qelv/emit/v2/V2Emitters.h>

#include "EmitTesting.h"
#include "V2TestSupport.h"

#include <qelv/QELVOperator.h>
#include <qelv/emit/SubGraph.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

using namespace qelv;
using namespace qelv::v2;
using namespace qelv::v2test;
using qelv::testing::expectFatal;
using onnc::Value;

namespace {

// Checks the tasks written for crops, splits, surface copies, batch normalisations and a
// transpose, the scratch memory planned for MatMul, and the answers of the support checks. Tensors
// and operators are built in a graph and handled through raw pointers. The fill functions write
// into a task given by the test, while the emit and append functions add their tasks to the
// record, from which the test reads them back. Admission tests run through a table of cases, with
// a new graph for each, and compare the verdict and often the logged reason.
struct CropSplitTest : public ::testing::Test {
  std::unique_ptr<QELVTargetContext> ctx = makeV2Context();
  qelv::testing::Graph g;
  OperatorRecord record = std::make_shared<QELVOperator>();

  // Makes a one-dimensional int64 weight as long as the list, the form in which the Slice and Pad
  // tests here pass their starts, ends, axes, steps and pads.
  onnc::Tensor* int64Const(const std::string& pName, const std::vector<int64_t>& pValues) {
    onnc::Tensor* t = g.weight(pName, Value::kInt64, {static_cast<int64_t>(pValues.size())});
    setData(*t, pValues);
    return t;
  }
  // The shape is given apart from the values, so the caller has to pass as many values as the
  // product of the dimensions.
  onnc::Tensor* floatConst(const std::string& pName, const std::vector<int64_t>& pDims,
                           const std::vector<float>& pValues) {
    onnc::Tensor* t = g.weight(pName, Value::kFloat, pDims);
    setData(*t, pValues);
    return t;
  }
};

//===----------------------------------------------------------------------===//
// Crop
//===----------------------------------------------------------------------===//

TEST_F(CropSplitTest, CropOfTheRightColumns) {
  // 16 int8 channels, 5 rows, 32 columns cut to 20 columns.
  onnc::Tensor* src = g.input("src", Value::kInt8, {1, 16, 5, 32});
  onnc::Tensor* dst = g.input("dst", Value::kInt8, {1, 16, 5, 20});
  // Four leading entries and then four trailing ones, each in the order batch, channel, row,
  // column. A negative entry cuts: -12 at the end drops the last 12 columns, 32 - 12 = 20.
  const int64_t unpads[8] = {0, 0, 0, 0, 0, 0, 0, -12};
  TaskPtr task = ctx->createRegisterTask();
  fillUnpadTask(*ctx, task, *src, *dst, 0, 0, 0, 0, unpads);
  EXPECT_EQ(19u, field(*task, 0x4030, 0, 13));
  EXPECT_EQ(4u, field(*task, 0x4034, 0, 13));
  EXPECT_EQ(15u, field(*task, 0x403C, 0, 13));
  // The line skip is what the read jumps over at the end of a row: 32 source columns less the 20
  // that are kept.
  EXPECT_EQ(12u, field(*task, 0x5048, 19, 13));
  EXPECT_EQ(0u, field(*task, 0x4038, 0, 13));
  // The surface skip leads from the end of the last row read to the next channel group: 5 x 32 - 4
  // x 32 - 20 = 12 pixels.
  EXPECT_EQ(12u, field(*task, 0x504C, 4, 28));
  EXPECT_EQ(100u, field(*task, 0x4024, 4, 28)); // 5 x 20
  EXPECT_EQ(std::make_pair(std::string("src"), 0), patch(*task, 0x5018));
  EXPECT_EQ(std::make_pair(std::string("dst"), 0), patch(*task, 0x4020));
}

TEST_F(CropSplitTest, CropAddressesFollowTheLeadingPads) {
  // Rows 1.. and columns 2.. of a float16 [2, 16, 6, 8] source into
  // [2, 16, 4, 4]; second batch item, second channel group, row 1.
  onnc::Tensor* src = g.input("src", Value::kFloat16, {2, 16, 6, 8});
  onnc::Tensor* dst = g.input("dst", Value::kFloat16, {2, 16, 4, 4});
  const int64_t unpads[8] = {0, 0, -1, -2, 0, 0, -1, -2};
  TaskPtr task = ctx->createRegisterTask();
  // The four numbers are batch item 1, row 1, 0, and channel 8. Row and channel count in the
  // destination, and the leading cuts are added for the source only.
  fillUnpadTask(*ctx, task, *src, *dst, 1, 1, 0, 8, unpads);
  // Source: bytes x (C2 x ((h0 + 1) x 8 + 2) + Ss x c0 + n x Ss x Ca).
  EXPECT_EQ(2 * (8 * (2 * 8 + 2) + 48 * 8 + 48 * 16), patch(*task, 0x5018).second);
  // Destination: bytes x (n x Ca x Sd + c0 x Sd + h0 x W x C2).
  EXPECT_EQ(2 * (16 * 16 + 8 * 16 + 4 * 8), patch(*task, 0x4020).second);
  EXPECT_EQ(2u, field(*task, 0x4034, 0, 13)); // rows 1..3
  EXPECT_EQ(8u - 4u, field(*task, 0x5048, 19, 13));
}

TEST_F(CropSplitTest, CropOfAPartialChannelGroupStops) {
  onnc::Tensor* src = g.input("src", Value::kInt8, {1, 32, 4, 4});
  onnc::Tensor* dst = g.input("dst", Value::kInt8, {1, 29, 4, 4});
  // Cutting 3 of 32 int8 channels would end inside a group of 16. This is a fatal error and not a
  // refusal that the caller could handle.
  const int64_t unpads[8] = {0, -3, 0, 0, 0, 0, 0, 0};
  TaskPtr task = ctx->createRegisterTask();
  expectFatal([&] { fillUnpadTask(*ctx, task, *src, *dst, 0, 0, 0, 0, unpads); },
              "unsupported unpads!");
}

//===----------------------------------------------------------------------===//
// Slice
//===----------------------------------------------------------------------===//

TEST_F(CropSplitTest, SliceParameters) {
  onnc::Tensor* x = g.input("x", Value::kInt8, {1, 16, 10, 10});
  onnc::Tensor* y = g.tensor("y", Value::kInt8, {1, 16, 8, 2});
  // The axes are listed out of order, columns before rows, and negative and oversized bounds are
  // mixed in. The result must still come out sorted by axis and within the dimensions.
  auto* slice = g.op<onnc::Slice>({x, int64Const("s", {-2, 12}), int64Const("e", {INT64_MAX, 20}),
                                   int64Const("a", {3, 2}), int64Const("st", {1, 2})},
                                  {y});
  SliceParams p = makeSliceParams(*ctx, *slice);
  EXPECT_EQ((std::vector<int64_t>{0, 0, 9, 8}), p.starts); // 12 clamped to 9, -2 + 10
  // INT64_MAX on the columns and 20 on the rows are both cut to the dimension, 10. The batch and
  // channel axes are not named, so they run from 0 to their full size with step 1.
  EXPECT_EQ((std::vector<int64_t>{1, 16, 10, 10}), p.ends);
  EXPECT_EQ((std::vector<int64_t>{0, 1, 2, 3}), p.axes);
  EXPECT_EQ((std::vector<int64_t>{1, 1, 2, 1}), p.steps);
}

TEST_F(CropSplitTest, SliceWithoutAxesAppliesInOrder) {
  onnc::Tensor* x = g.input("x", Value::kInt8, {2, 16, 10, 10});
  onnc::Tensor* y = g.tensor("y", Value::kInt8, {1, 8, 10, 10});
  // With no axes given, the starts and ends belong to the first axes in turn, here batch and
  // channels. The other two axes stay whole, and the missing steps count as 1.
  auto* slice = g.op<onnc::Slice>({x, int64Const("s", {1, 8}), int64Const("e", {2, 16})}, {y});
  SliceParams p = makeSliceParams(*ctx, *slice);
  EXPECT_EQ((std::vector<int64_t>{1, 8, 0, 0}), p.starts);
  EXPECT_EQ((std::vector<int64_t>{2, 16, 10, 10}), p.ends);
  EXPECT_EQ((std::vector<int64_t>{1, 1, 1, 1}), p.steps);
}

//===----------------------------------------------------------------------===//
// Split and surface copy
//===----------------------------------------------------------------------===//

TEST_F(CropSplitTest, SplitRegionAddresses) {
  // Rows 4..7 of an int8 [1, 32, 8, 6] input into the second output.
  onnc::Tensor* x = g.input("x", Value::kInt8, {1, 32, 8, 6});
  onnc::Tensor* y = g.tensor("y", Value::kInt8, {1, 32, 4, 6});
  TaskPtr task = ctx->createRegisterTask();
  // Starts come first and extents after, both in the order batch, channel, row, column: from
  // channel 16 and row 1, take 16 channels, 3 rows and 6 columns.
  Region r{{0, 16, 1, 0, 1, 16, 3, 6}};
  const int32_t origin = 16 * 4 * 6; // row 4 of the first group
  fillSplitTask(*ctx, *x, *y, origin, task, r);
  // The origin is added to the source only, since the second output begins at its own address 0:
  // 768 + 96 + 384 = 1248 bytes here, against 384 + 96 = 480 in the destination.
  EXPECT_EQ(16 * 48 + 16 * (1 * 6) + origin, patch(*task, 0x5018).second);
  EXPECT_EQ(16 * 24 + 16 * 6, patch(*task, 0x4020).second); // group 1, row 1
  // Of a 48-pixel source surface, two full rows and the 6 pixels of the third are passed, which
  // leaves 30 to skip. The output surface has only 4 x 6 = 24 pixels, so source and destination
  // steps must not be mixed up.
  EXPECT_EQ(48u - 2 * 6 - 6, field(*task, 0x504C, 4, 28));
  EXPECT_EQ(0u, field(*task, 0x5048, 19, 13));
  EXPECT_EQ(24u, field(*task, 0x4024, 4, 28));
  EXPECT_EQ(24u, field(*task, 0x40C0, 4, 28));
}

TEST_F(CropSplitTest, SplitOfAnotherBatchCountStops) {
  onnc::Tensor* x = g.input("x", Value::kInt8, {2, 16, 4, 4});
  onnc::Tensor* y = g.tensor("y", Value::kInt8, {1, 16, 4, 4});
  TaskPtr task = ctx->createRegisterTask();
  // The batch counts differ, so the call stops whatever the region holds, and an empty one will
  // do.
  expectFatal([&] { fillSplitTask(*ctx, *x, *y, 0, task, Region{}); },
              "Split: input_batches != output_batches");
}

TEST_F(CropSplitTest, SurfaceCopyRegroupCodes) {
  onnc::Tensor* x = g.input("x", Value::kInt8, {1, 8, 2, 3});
  onnc::Tensor* y = g.tensor("y", Value::kInt8, {1, 8, 2, 3});
  const QELVPrecisionInfo i8 = ctx->getPrecisionInfo(Value::kInt8);
  // The 8 counts int8 values, which makes 64 bits a group. The fill function further down takes
  // its width in bits instead, 24 for three int8 values.
  appendSurfaceCopyTask(record, *ctx, *x, *y, {1, 8, 2, 3}, 8, i8);
  ASSERT_EQ(1u, record->regTasks.size());
  const QELVRegisterTask& t = *record->regTasks[0];
  EXPECT_EQ(5u, field(t, 0x400C, 26, 4));       // 64 bits
  // The size is counted in units of 128 bits: 6 pixels of 64 bits are 384 bits, so 3.
  EXPECT_EQ(2u * 3 * 64 / 128, field(t, 0x400C, 9, 16));
  EXPECT_EQ(1u, field(t, 0x400C, 25, 1));
  EXPECT_EQ(7u, field(t, 0x403C, 0, 13));       // 8 16-bit values per pixel
  EXPECT_EQ(std::make_pair(std::string("x"), 0), patch(t, 0x5018));

  TaskPtr odd = ctx->createRegisterTask();
  // A width without a code is no fatal error: a message is logged and the code field stays 0, so
  // the data passes without being regrouped.
  const std::string log = logOf([&] { fillSurfaceCopyTask(*ctx, odd, {1, 3, 2, 3}, 24, i8); }, 1);
  EXPECT_TRUE(contains(log, "Regroup: Not support regroup_bits: 24, return bypass")) << log;
  EXPECT_EQ(0u, field(*odd, 0x400C, 26, 4));
}

//===----------------------------------------------------------------------===//
// BatchNormalization
//===----------------------------------------------------------------------===//

struct BatchNormEmitTest : public CropSplitTest {
  // Builds the operator with its inputs in the ONNX order: data, scale, bias, mean, variance. The
  // four parameters share one shape and get different constant values. The output is kept in the
  // member y, because only the operator is returned.
  onnc::BatchNormalization* batchNorm(const std::vector<int64_t>& pX,
                                      const std::vector<int64_t>& pParam, Value::Type pKind) {
    onnc::Tensor* x = g.input("x", pKind, pX);
    int64_t n = 1;
    for (int64_t d : pParam)
      n *= d;
    onnc::Tensor* s = floatConst("s", pParam, std::vector<float>(n, 0.5f));
    onnc::Tensor* b = floatConst("b", pParam, std::vector<float>(n, 0.25f));
    onnc::Tensor* m = floatConst("m", pParam, std::vector<float>(n, 7.0f));
    onnc::Tensor* v = floatConst("v", pParam, std::vector<float>(n, 9.0f));
    y = g.tensor("y", pKind, pX);
    return g.op<onnc::BatchNormalization>({x, s, b, m, v}, {y});
  }
  /// The region a task covers: {c0, h0, w0} starts and extents read back.
  std::vector<uint32_t> extents(size_t pTask) {
    const QELVRegisterTask& t = *record->regTasks.at(pTask);
    // The order is rows, columns, channels. The registers hold each extent less one, so 1 is added
    // back.
    return {field(t, 0x4034, 0, 13) + 1, field(t, 0x4030, 0, 13) + 1,
            field(t, 0x403C, 16, 13) + 1};
  }
  // Set by batchNorm() and null until then. The tests use it to set the output's scale and to see
  // its shape after the emission.
  onnc::Tensor* y = nullptr;
};

TEST_F(BatchNormEmitTest, Int8PlaneIsOneRequantisingTask) {
  onnc::BatchNormalization* bn = batchNorm({1, 64, 56, 56}, {64}, Value::kInt8);
  auto& x = *static_cast<onnc::Tensor*>(bn->getInput(0));
  auto& s = *static_cast<onnc::Tensor*>(bn->getInput(1));
  // The scales are set after the operator is built and before the emission, which derives the
  // multiplier from them: 0.5 x 0.75 / 0.5 = 0.75.
  x.scale = {0.5f};
  s.scale = {0.75f};
  y->scale = {0.5f};
  y->zeroPoint = {-3};
  emitBatchNormalization(*ctx, record, *bn);
  ASSERT_EQ(1u, record->regTasks.size());
  const QELVRegisterTask& t = *record->regTasks[0];
  EXPECT_EQ((std::vector<uint32_t>{56, 56, 64}), extents(0));
  EXPECT_EQ(24576u, field(t, 0x4084, 0, 16)); // 0.75 = 24576 x 2^-15
  EXPECT_EQ(15u, field(t, 0x4088, 0, 12));
  // The zero point is stored as a 32-bit two's complement number, so -3 reads back as 0xFFFFFFFD.
  EXPECT_EQ(static_cast<uint32_t>(-3), reg(t, 0x4080));
  EXPECT_EQ("s", patch(t, 0x5020).first);
  EXPECT_EQ("b", patch(t, 0x502C).first);
  EXPECT_EQ("y", patch(t, 0x4020).first);
  EXPECT_EQ(0u, field(t, 0x4040, 4, 1)); // the scale multiplier is on
}

TEST_F(BatchNormEmitTest, ScalarScaleFoldsTheBatch) {
  onnc::BatchNormalization* bn = batchNorm({4, 20, 3, 5}, {1}, Value::kFloat16);
  emitBatchNormalization(*ctx, record, *bn);
  ASSERT_EQ(1u, record->regTasks.size());
  // A single scale is the same for every channel, so the batch items can be laid end to end as
  // channels. 20 float16 channels fill three groups of 8, so each item counts 24 and the four make
  // 96. The output tensor's own shape is rewritten to match.
  EXPECT_EQ((std::vector<int64_t>{1, 4 * 24, 3, 5}), y->dims);
  EXPECT_EQ((std::vector<uint32_t>{3, 5, 96}), extents(0));
}

TEST_F(BatchNormEmitTest, PerChannelScaleTilesEveryBatchItem) {
  onnc::BatchNormalization* bn = batchNorm({4, 64, 2, 2}, {64}, Value::kFloat16);
  emitBatchNormalization(*ctx, record, *bn);
  ASSERT_EQ(4u, record->regTasks.size());
  // A scale per channel has to start again at channel 0 for each batch item, so the items cannot
  // be joined and get one task each. Item n is written at n x 64 channels x 4 pixels x 2 bytes,
  // which gives 0, 512, 1024 and 1536.
  for (int n = 0; n < 4; ++n)
    EXPECT_EQ(2 * n * 64 * 4, patch(*record->regTasks[n], 0x4020).second) << n;
}

TEST_F(BatchNormEmitTest, WideAndDeepPlanesTile) {
  onnc::BatchNormalization* bn = batchNorm({1, 9000, 1, 9000}, {9000}, Value::kFloat16);
  emitBatchNormalization(*ctx, record, *bn);
  // Two column tiles (8176, 824), each with two channel tiles (8192, 808).
  ASSERT_EQ(4u, record->regTasks.size());
  // Channel tiles run inside column tiles: both channel tiles of the first 8176 columns come
  // before the remaining 824 columns.
  EXPECT_EQ((std::vector<uint32_t>{1, 8176, 8192}), extents(0));
  EXPECT_EQ((std::vector<uint32_t>{1, 8176, 808}), extents(1));
  EXPECT_EQ((std::vector<uint32_t>{1, 824, 8192}), extents(2));
  EXPECT_EQ((std::vector<uint32_t>{1, 824, 808}), extents(3));
}

//===----------------------------------------------------------------------===//
// Support checks
//===----------------------------------------------------------------------===//

struct MatMulCase {
  Value::Type kind;
  std::vector<int64_t> a, b;
  // Zero point of the first input only. A value other than 0 makes an int8 product compute in 16
  // bits, which relaxes the alignment: 16 rows are refused with 0 and accepted with 5.
  int32_t zeroPoint;
  bool accepted;
  // Part of the logged reason for a refusal, left empty for the accepted cases.
  const char* message;
};

// Each refused case breaks one rule, on the alignment of an axis, equal leading dimensions, the
// size of B or the number of dimensions. A last dimension of 1 makes the shape count as
// three-dimensional, and the test on dimension 1 is then left out.
TEST_F(CropSplitTest, MatMulAdmission) {
  const MatMulCase cases[] = {
      {Value::kFloat16, {1, 16, 32, 64}, {1, 16, 64, 48}, 0, true, ""},
      {Value::kFloat16, {1, 16, 32, 48}, {1, 16, 48, 48}, 0, false,
       "dimension -1 of first input must be aligned to 32"},
      {Value::kInt8, {1, 32, 16, 64}, {1, 32, 64, 32}, 0, false,
       "dimension -2 of first input must be aligned to 32"},
      {Value::kInt8, {1, 32, 16, 64}, {1, 32, 64, 32}, 5, true, ""}, // 16-bit compute
      {Value::kFloat16, {1, 24, 32, 64}, {1, 24, 64, 48}, 0, false,
       "dimension 1 of first input must be aligned to 16"},
      {Value::kFloat16, {2, 16, 32, 64}, {1, 16, 64, 48}, 0, false, "Not support broadcast yet!"},
      {Value::kFloat16, {1, 16, 32, 64}, {1, 32, 64, 48}, 0, false, "Not support broadcast yet!"},
      {Value::kFloat16, {1, 32, 64, 1}, {1, 64, 48, 1}, 0, true, ""}, // r = 3: no dim 1 test
      {Value::kFloat16, {1, 16, 32, 1024}, {1, 16, 1024, 128}, 0, false,
       "MatMul: B align_surf overflow!"},
      {Value::kFloat16, {1, 64, 1, 1}, {1, 1, 1, 1}, 0, false, "Only support 3d/4d matmul"},
      {Value::kFloat16, {1, 1, 16, 32, 64}, {1, 1, 16, 64, 48}, 0, false,
       "Only support 3d/4d matmul"},
  };
  int i = 0;
  for (const MatMulCase& c : cases) {
    qelv::testing::Graph graph;
    onnc::Tensor* a = graph.input("a", c.kind, c.a);
    onnc::Tensor* b = graph.input("b", c.kind, c.b);
    a->zeroPoint = {c.zeroPoint};
    // The output simply takes the shape of the first input, which is not the shape of the product.
    // The accepted cases pass all the same, so the check does not look at it.
    onnc::Tensor* y = graph.tensor("y", c.kind, c.a);
    auto* mm = graph.op<onnc::MatMul>({a, b}, {y});
    bool accepted = false;
    const std::string log = logOf([&] { accepted = checkMatMul(*ctx, *mm); }, 1);
    EXPECT_EQ(c.accepted, accepted) << "case " << i;
    EXPECT_TRUE(contains(log, c.message)) << "case " << i << ": " << log;
    ++i;
  }
}

TEST_F(CropSplitTest, MatMulStageZones) {
  typedef std::vector<int64_t> Dims;
  struct Zone {
    const char* name;
    // Both are in bytes within one scratch area. The zones lie end to end, so an offset is the sum
    // of the sizes before it.
    int32_t offset, size;
  };
  struct Case {
    int32_t kind;
    Value::Type type;
    Dims a, b, y;
    int32_t zeroPoint;
    std::vector<Zone> zones;
  };
  // In the first case the unpacks hold all 16 matrices, 16 x 64 x 48 x 2 = 98304 bytes for B, but
  // the stages between them hold a single one, 32 x 64 x 2 = 4096 for a transpose. In the last
  // case the 40 rows are rounded up: 64 x 64 = 4096 for transpose_1 and 48 x 16 = 768 for conv.
  const Case cases[] = {
      // General, float16: U 16, M 32, K 64, N 48.
      {SubGraphManager::kMatMulMatrixPlain, Value::kFloat16, {1, 16, 32, 64}, {1, 16, 64, 48},
       {1, 16, 32, 48}, 0,
       {{"unpack_B", 0, 98304}, {"unpack_A", 98304, 65536}, {"pack_B", 163840, 6144},
        {"transpose", 169984, 4096}, {"transpose_1", 174080, 4096}, {"conv", 178176, 3072},
        {"unpack_out", 181248, 49152}, {"pack_out", 230400, 49152}}},
      // Two-dimensional int8 with a zero point: float16 compute, M 32, K 64, N 48.
      {SubGraphManager::kMatMulVectorConverting, Value::kInt8, {1, 32, 64, 1}, {1, 64, 48, 1},
       {1, 32, 48, 1}, 5,
       {{"int8_to_fp16_B", 0, 6144}, {"int8_to_fp16_A", 6144, 4096}, {"unpack", 10240, 4096},
        {"transpose", 14336, 4096}, {"transpose_1", 18432, 4096}, {"conv", 22528, 3072},
        {"fp16_to_int8", 25600, 3072}}},
      // Two-dimensional int8 without zero points: 8-bit compute, M 40 (aligned to 32).
      {SubGraphManager::kMatMulVectorPlain, Value::kInt8, {1, 40, 64, 1}, {1, 64, 16, 1},
       {1, 40, 16, 1}, 0,
       {{"unpack", 0, 2560}, {"transpose", 2560, 2560}, {"transpose_1", 5120, 4096},
        {"conv", 9216, 768}}},
  };
  for (const Case& c : cases) {
    qelv::testing::Graph graph;
    onnc::Tensor* a = graph.input("a", c.type, c.a);
    onnc::Tensor* b = graph.input("b", c.type, c.b);
    onnc::Tensor* y = graph.tensor("y", c.type, c.y);
    a->zeroPoint = {c.zeroPoint};
    b->zeroPoint = {0};
    SubGraphManager m(c.kind);
    // The planner is chosen by the trailing dimension of 1, so a case's kind has to agree with its
    // shapes.
    if (c.a[3] == 1)
      planMatMul2DSubGraph(*ctx, *a, *b, *y, m);
    else
      planMatMulSubGraph(*ctx, *a, *b, *y, m);
    // The count is compared first, because the loop below looks zones up by name and would not
    // notice one too many.
    ASSERT_EQ(c.zones.size(), m.ComputeZoneMap.size()) << c.kind;
    for (const Zone& z : c.zones) {
      EXPECT_EQ(z.offset, m.ComputeZoneMap.at(z.name).first) << c.kind << " " << z.name;
      EXPECT_EQ(z.size, m.ComputeZoneMap.at(z.name).second) << c.kind << " " << z.name;
    }
  }
  // Shapes: the unpacks swap their operands' shapes; the batch entry is 1.
  qelv::testing::Graph graph;
  onnc::Tensor* a = graph.input("a", Value::kFloat16, {1, 16, 32, 64});
  onnc::Tensor* b = graph.input("b", Value::kFloat16, {1, 16, 64, 48});
  onnc::Tensor* y = graph.tensor("y", Value::kFloat16, {1, 16, 32, 48});
  SubGraphManager m(SubGraphManager::kMatMulMatrixPlain);
  planMatMulSubGraph(*ctx, *a, *b, *y, m);
  EXPECT_EQ((std::vector<Dims>{{1, 16, 64, 48}, {1, 16, 64, 48}}), m.subOpShapes.at("unpack_A"));
  EXPECT_EQ((std::vector<Dims>{{1, 16, 32, 64}, {1, 16, 32, 64}}), m.subOpShapes.at("unpack_B"));
  EXPECT_EQ((std::vector<Dims>{{1, 32, 64, 1}, {32, 64, 1, 1}}), m.subOpShapes.at("transpose"));
  // The product of one matrix pair is spread back over the 16 matrices of the output, hence 1
  // against 16 in the second entry.
  EXPECT_EQ((std::vector<Dims>{{1, 1, 32, 48}, {1, 16, 32, 48}}), m.subOpShapes.at("unpack_out"));
  // The total is the end of the last zone: 230400 + 49152.
  EXPECT_EQ(279552, m.getComputeZoneSize());
}

TEST_F(CropSplitTest, ThreeAxisTransposeTask) {
  onnc::Tensor* x = g.input("x", Value::kFloat16, {1, 4, 8, 16});
  onnc::Tensor* y = g.tensor("y", Value::kFloat16, {1, 8, 4, 16});
  // Swaps the axes of 4 and 8 and keeps the runs of 16 whole. A run is two pixels of 8 values, so
  // the task reads 2 columns, 4 rows and 8 x 8 = 64 channels, with each step of the axis of 8
  // taken as a channel group.
  emitABC_T_BAC(*ctx, record, *x, *y, {1, 4, 8, 16});
  ASSERT_EQ(1u, record->regTasks.size());
  const QELVRegisterTask& t = *record->regTasks[0];
  EXPECT_EQ(1u, field(t, 0x500C, 0, 13));
  EXPECT_EQ(3u, field(t, 0x5010, 0, 13));
  EXPECT_EQ(63u, field(t, 0x5014, 0, 13));
  // Rows lie 8 runs x 2 = 16 pixels apart and 2 of these are read, which leaves 14 to skip.
  EXPECT_EQ(14u, field(t, 0x5048, 19, 13));
  // The next channel group starts only 2 pixels after the last one, while the read has already
  // moved on by 3 x 16 + 2 pixels. The skip is therefore negative, 2 - 48 - 2 = -48, and is kept
  // in two's complement in 28 bits.
  EXPECT_EQ(static_cast<uint32_t>(-48) & 0x0FFFFFFFu, field(t, 0x504C, 4, 28));
  EXPECT_EQ(8u, field(t, 0x4024, 4, 28));
  EXPECT_EQ(8u, field(t, 0x40C0, 4, 28));
  EXPECT_EQ(1u, field(t, 0x4084, 16, 1)); // float output
  EXPECT_EQ("y", patch(t, 0x4020).first);

  expectFatal([&] { emitABC_T_BAC(*ctx, record, *x, *y, {4, 8, 16}); },
              "emitABC_T_BAC tensor must be 4D");
  // Runs of 12 values would end inside a pixel of 8, so they stop the compilation, as a shape
  // without four entries does.
  expectFatal([&] { emitABC_T_BAC(*ctx, record, *x, *y, {1, 4, 8, 12}); },
              "dims[3] must be aligned to subc");
}

// The cases sit on both sides of the limits: 8192 pixels in a plane and 8192 channels are taken,
// 8200 and 8193 are not. Float data is refused, and so are shapes of one or five dimensions.
TEST_F(CropSplitTest, AfterProcessingAdmission) {
  struct Case {
    Value::Type kind;
    std::vector<int64_t> dims;
    bool accepted;
  };
  const Case cases[] = {
      {Value::kFloat, {1, 3, 8, 8}, false},
      {Value::kInt8, {1, 3, 64, 128}, true},   // 8192 pixels
      {Value::kInt8, {1, 3, 100, 82}, false},  // 8200 pixels: more than one unpack takes
      {Value::kInt8, {1, 8192, 1, 1}, true},
      {Value::kFloat16, {1, 8193, 1, 1}, false},
      {Value::kInt8, {4, 16}, true},           // read as [4, 16, 1, 1]
      {Value::kInt8, {16}, false},
      {Value::kInt8, {1, 2, 3, 4, 5}, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    qelv::testing::Graph graph;
    onnc::Tensor* x = graph.input("x", c.kind, c.dims);
    onnc::Tensor* y = graph.tensor("y", c.kind, c.dims);
    auto* op = graph.op<onnc::cxAfterProc>({x}, {y});
    EXPECT_EQ(c.accepted, checkAfterProc(*ctx, *op)) << "case " << i++;
  }
  onnc::Tensor* a = g.input("a", Value::kInt8, {1, 3, 4, 4});
  onnc::Tensor* b = g.input("b", Value::kInt8, {1, 3, 4, 4});
  onnc::Tensor* y = g.tensor("y", Value::kInt8, {1, 3, 4, 4});
  // A second input is treated as a broken graph and not as an unsupported operator, so the check
  // ends in a fatal error instead of returning false.
  auto* two = g.op<onnc::cxAfterProc>({a, b}, {y});
  expectFatal([&] { checkAfterProc(*ctx, *two); },
              "OutputOperator[cxAfterProc]: has illegal num of inputs(2).");
}

TEST_F(CropSplitTest, PadAdmission) {
  struct Case {
    const char* mode;
    // Leading pads for batch, channel, row and column, then the trailing ones. With 1 and 2 on
    // both sides, the 4 x 4 plane grows to 6 x 8.
    std::vector<int64_t> pads;
    bool accepted;
    const char* message;
  };
  // Padding of channels is refused in constant mode, while batch pads pass there but not in edge
  // mode. An empty mode is accepted like constant, and the refusal of wrap is checked without a
  // message.
  const Case cases[] = {
      {"constant", {0, 0, 1, 2, 0, 0, 1, 2}, true, ""},
      {"", {0, 0, 1, 0, 0, 0, 0, 0}, true, ""},
      {"constant", {1, 0, 0, 0, 1, 0, 0, 0}, true, ""}, // batch pads pass
      {"constant", {0, 1, 0, 0, 0, 0, 0, 0}, false, "Pad: mode constant only support 2 dims pads!"},
      {"edge", {0, 0, 1, 2, 0, 0, 1, 2}, true, ""},
      {"edge", {1, 0, 0, 0, 0, 0, 0, 0}, false, "Pad: mode edge only support 2 dims pads!"},
      {"reflect", {0, 0, 1, 1, 0, 0, 1, 1}, false,
       "Pad: CORVU not support mode reflect, fallback CPU implement."},
      {"wrap", {0, 0, 1, 1, 0, 0, 1, 1}, false, ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    qelv::testing::Graph graph;
    onnc::Tensor* x = graph.input("x", Value::kInt8, {1, 16, 4, 4});
    onnc::Tensor* pads = graph.weight("pads", Value::kInt64, {8});
    setData(*pads, c.pads);
    onnc::Tensor* y = graph.tensor("y", Value::kInt8, {1, 16, 6, 8});
    auto* pad = graph.op<onnc::Pad>({x, pads}, {y}, onnc::StringAttr(c.mode));
    bool accepted = false;
    const std::string log = logOf([&] { accepted = isPadSupported(*pad); });
    EXPECT_EQ(c.accepted, accepted) << "case " << i;
    EXPECT_TRUE(contains(log, c.message)) << "case " << i << ": " << log;
    ++i;
  }
  onnc::Tensor* x = g.input("x", Value::kInt8, {1, 16, 4, 4});
  onnc::Tensor* y = g.tensor("y", Value::kInt8, {1, 16, 4, 4});
  auto* negative =
      g.op<onnc::Pad>({x, int64Const("p", {0, 0, -1, 0, 0, 0, 0, 0})}, {y}, onnc::StringAttr("edge"));
  bool accepted = true;
  const std::string log = logOf([&] { accepted = isPadSupported(*negative); });
  EXPECT_FALSE(accepted); // left to the CPU, the compilation goes on
  EXPECT_TRUE(contains(log, "Pad: unsupport pads < 0")) << log;
  onnc::Tensor* y2 = g.tensor("y2", Value::kInt8, {1, 16, 4, 4});
  // Without a pads input there is no amount to read, so even constant mode is refused.
  auto* noPads = g.op<onnc::Pad>({x}, {y2}, onnc::StringAttr("constant"));
  EXPECT_FALSE(isPadSupported(*noPads));
}

TEST_F(CropSplitTest, ResizeAdmission) {
  struct Case {
    const char* coordinates;
    const char* mode;
    std::vector<int64_t> out;
    // Left empty where the ratio has to come from the output size over the 10 x 10 input, so that
    // 70 gives 7.
    std::vector<float> scales;
    bool accepted;
  };
  // Linear resizing passes at ratio 7 but not at 8 or 2.5. Nearest passes at 2.5 and 3.1 taken
  // from the output size, yet an explicit scale of 2.7 is refused.
  const Case cases[] = {
      {"tf_crop_and_resize", "nearest", {1, 8, 20, 20}, {}, false},
      {"half_pixel", "linear", {1, 8, 80, 80}, {}, false}, // ratio 8
      {"half_pixel", "linear", {1, 8, 70, 70}, {}, true},  // ratio 7
      {"half_pixel", "linear", {1, 8, 25, 25}, {}, false}, // ratio 2.5
      {"asymmetric", "nearest", {1, 8, 25, 31}, {}, true},
      {"asymmetric", "nearest", {1, 8, 20, 20}, {1.0f, 1.0f, 2.0f, 2.0f}, true},
      {"asymmetric", "nearest", {1, 8, 27, 20}, {1.0f, 1.0f, 2.7f, 2.0f}, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    qelv::testing::Graph graph;
    onnc::Tensor* x = graph.input("x", Value::kFloat16, {1, 8, 10, 10});
    onnc::Tensor* roi = graph.weight("roi", Value::kFloat, {0});
    onnc::Tensor* scales = graph.weight("scales", Value::kFloat, {int64_t(c.scales.size())});
    setData(*scales, c.scales);
    onnc::Tensor* y = graph.tensor("y", Value::kFloat16, c.out);
    auto* resize = graph.op<onnc::Resize>({x, roi, scales}, {y});
    resize->coordinate_transformation_mode.value() = c.coordinates;
    resize->mode.value() = c.mode;
    bool accepted = false;
    const std::string log = logOf([&] { accepted = isResizeSupported(*ctx, *resize); }, 1);
    EXPECT_EQ(c.accepted, accepted) << "case " << i;
    // Refused cases must log this text and accepted ones must not. Case 0 is the exception: its
    // coordinate mode is turned down without it.
    EXPECT_EQ(!c.accepted && i > 0, contains(log, "this resize NPU Unsupport in current"))
        << "case " << i << ": " << log;
    ++i;
  }
}

} // namespace
