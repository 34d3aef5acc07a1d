//===- T4RegisterValuesTest.cpp - Worked register values of the T4 emitter -===//
//
// One table of worked cases: each programs a fresh T4 task (or asks a
// helper) and lists the fields it must hold, read at their T4 places.
//
//===----------------------------------------------------------------------===//
#include "../../tests/EmitTesting.h"

#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/t4/T4Emitters.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

using namespace qelv;
using namespace qelv::testing;
using namespace qelv::t4;

namespace {

int32_t patchValue(const TaskPtr& pTask, uint16_t pReg) {
  return pTask->patches.at(QELVRegisterTask::patchKey(pReg)).value;
}

/// One expected field: its name, the value found, the value expected.
struct Check {
  const char* what;
  int64_t actual;
  int64_t expected;
};

struct Case {
  const char* name;
  std::function<std::vector<Check>(QELVTargetContext&)> run;
};

/// The source and destination descriptors of a layout task.
struct Ends {
  QELVTensor a, b;
  Ends() {
    a.name = "a";
    b.name = "b";
  }
};

int64_t s32(uint32_t pValue) { return static_cast<int32_t>(pValue); }

const std::vector<Case>& cases() {
  static const std::vector<Case> s_Cases = {
      // ---------------------------------------------------- copy defaults
      {"data-move defaults write int32 codes",
       [](QELVTargetContext& c) {
         TaskPtr t = c.createRegisterTask();
         setDataMoveDefaults(c, t);
         return std::vector<Check>{{"0x4010 bits 0-2", fieldOf(t, 0x4010, 0, 3), 4},
                                   {"0x4010 bits 29-31", fieldOf(t, 0x4010, 29, 3), 4},
                                   {"0x5044 bits 15-17", fieldOf(t, 0x5044, 15, 3), 4},
                                   {"0x400c bits 1-2", fieldOf(t, 0x400C, 1, 2), 2},
                                   {"0x40cc", fieldOf(t, 0x40CC, 0, 32), 16}};
       }},
      {"stride overrides, all unset, keep every value",
       [](QELVTargetContext& c) {
         TaskPtr t = c.createRegisterTask();
         t->setReg5048Bits19_13(7);
         t->setReg504CBits3_29(9);
         t->setReg4024Bits3_29(11);
         applyStepStrideOverrides(t, StrideOverrides());
         return std::vector<Check>{{"0x5078", fieldOf(t, 0x5078, 0, 28), 7},
                                   {"0x504c", fieldOf(t, 0x504C, 0, 32), 9},
                                   {"0x401c", fieldOf(t, 0x401C, 0, 32), 11},
                                   {"0x4028 present", t->registers.count(0x4028), 1}};
       }},
      // ---------------------------------------------------- layout tasks
      {"unpack chunk of 5 pixels",
       [](QELVTargetContext& c) {
         TaskPtr t = c.createRegisterTask();
         Ends e;
         QELVTensor &a = e.a, &b = e.b;
         setupUnpackChunkTask(c, t, a, b, TransposeStep(), 5, 4, 8, 0, 0);
         return std::vector<Check>{{"width field", fieldOf(t, 0x500C, 0, 13), 4},
                                   {"channel field", fieldOf(t, 0x5014, 0, 13), 3},
                                   {"0x4050 bits 2-4", fieldOf(t, 0x4050, 2, 3), 4},
                                   {"0x40b8", fieldOf(t, 0x40B8, 0, 28), 5}};
       }},
      {"unpack chunk of the largest run",
       [](QELVTargetContext& c) {
         TaskPtr t = c.createRegisterTask();
         Ends e;
         QELVTensor &a = e.a, &b = e.b;
         setupUnpackChunkTask(c, t, a, b, TransposeStep(), 8184, 4, 8192, 0, 0);
         return std::vector<Check>{{"width field", fieldOf(t, 0x500C, 0, 13), 7},
                                   {"channel field", fieldOf(t, 0x5014, 0, 13), 4091},
                                   {"0x4034 bits 16-28", fieldOf(t, 0x4034, 16, 13), 1022}};
       }},
      {"transposed unpack 2 x 4",
       [](QELVTargetContext& c) {
         TaskPtr t = c.createRegisterTask();
         Ends e;
         QELVTensor &a = e.a, &b = e.b;
         setupUnpackTransposedTask(c, t, a, b, TransposeStep(), 2, 4, 4, 0, 0);
         return std::vector<Check>{{"0x504c", s32(fieldOf(t, 0x504C, 0, 32)), -28},
                                   {"channel field", fieldOf(t, 0x5014, 0, 13), 15},
                                   {"0x5078", fieldOf(t, 0x5078, 0, 28), 3},
                                   {"0x4034 bits 16-28", fieldOf(t, 0x4034, 16, 13), 0}};
       }},
      {"lane flag 0 and 1 (C1HWC2 to CHW)",
       [](QELVTargetContext& c) {
         TaskPtr t0 = c.createRegisterTask(), t1 = c.createRegisterTask();
         Ends e;
         QELVTensor &a = e.a, &b = e.b;
         setupC1hwc2ToChwTask(c, t0, a, b, 4, 4, 0, 0, 0);
         setupC1hwc2ToChwTask(c, t1, a, b, 4, 4, 0, 0, 1);
         const int64_t r1 = fieldOf(t1, 0x401C, 0, 32);
         return std::vector<Check>{{"f0 0x4050 bits 22-24", fieldOf(t0, 0x4050, 22, 3), 1},
                                   {"f0 0x4034 bits 16-28", fieldOf(t0, 0x4034, 16, 13), 0},
                                   {"f0 0x4028", fieldOf(t0, 0x4028, 0, 32), 0},
                                   {"f1 0x4050 bits 22-24", fieldOf(t1, 0x4050, 22, 3), 0},
                                   {"f1 0x4034 bits 16-28", fieldOf(t1, 0x4034, 16, 13), 1},
                                   {"f1 0x4028", fieldOf(t1, 0x4028, 0, 32), 8 * r1 - 1}};
       }},
      {"CHW to C1HWC2 strip C 8, S 64",
       [](QELVTargetContext& c) {
         TaskPtr t = c.createRegisterTask();
         Ends e;
         QELVTensor &a = e.a, &b = e.b;
         setupChwToC1hwc2StripTask(c, t, a, b, 64, 8, 0, 0, 0);
         return std::vector<Check>{{"0x504c", s32(fieldOf(t, 0x504C, 0, 32)), -55},
                                   {"0x5078", fieldOf(t, 0x5078, 0, 28), 7}};
       }},
      {"CHW to C1HWC2 chunk S 20, P 8",
       [](QELVTargetContext& c) {
         TaskPtr t = c.createRegisterTask();
         Ends e;
         QELVTensor &a = e.a, &b = e.b;
         setupChwToC1hwc2ChunkTask(c, t, a, b, 20, 8, 0, 0, 0);
         return std::vector<Check>{{"0x504c", s32(fieldOf(t, 0x504C, 0, 32)), -17},
                                   {"0x5078", fieldOf(t, 0x5078, 0, 28), 1},
                                   {"channel field", fieldOf(t, 0x5014, 0, 13), 3},
                                   {"0x40b8 (L)", fieldOf(t, 0x40B8, 0, 28), 8}};
       }},
      // ---------------------------------------------------- pad, unpad, slice
      {"surface strides",
       [](QELVTargetContext& c) {
         return std::vector<Check>{{"1 x 1", surfaceOf(c, 1), 1},
                                   {"1 x 3", surfaceOf(c, 3), 4},
                                   {"5 x 5", surfaceOf(c, 25), 28}};
       }},
      {"pad piece at (8192, 8188) of a 10000 x 9000 int8 tensor",
       [](QELVTargetContext& c) {
         Graph g;
         onnc::Tensor* s = g.tensor("s", onnc::Value::kInt8, {1, 16, 10000, 9000});
         onnc::Tensor* d = g.tensor("d", onnc::Value::kInt8, {1, 16, 10000, 9000});
         TaskPtr t = c.createRegisterTask();
         setupPadCopyPiece(c, t, *s, *d, 0, 8192, 8188, 0, std::vector<int64_t>(8, 0));
         return std::vector<Check>{{"width field", fieldOf(t, 0x4020, 0, 13), 811},
                                   {"height field", fieldOf(t, 0x4024, 0, 13), 1807}};
       }},
      {"unpad 1 x 16 x 10 x 10 into 8 x 8",
       [](QELVTargetContext& c) {
         Graph g;
         onnc::Tensor* s = g.tensor("s", onnc::Value::kInt8, {1, 16, 10, 10});
         onnc::Tensor* d = g.tensor("d", onnc::Value::kInt8, {1, 16, 8, 8});
         TaskPtr t = c.createRegisterTask();
         const bool ok =
             setupUnpadCopyPiece(c, t, *s, *d, 0, 0, 0, 0, {0, 0, -1, -1, 0, 0, -1, -1});
         return std::vector<Check>{{"programmed", ok, 1},
                                   {"source offset (row 1, column 1)", patchValue(t, 0x5018), 176},
                                   {"source surface gap", s32(fieldOf(t, 0x504C, 0, 32)), 22},
                                   {"source line gap", fieldOf(t, 0x5078, 0, 28), 2},
                                   {"destination line gap", fieldOf(t, 0x4028, 0, 32), 0}};
       }},
      {"unpad of the batch is refused",
       [](QELVTargetContext& c) {
         Graph g;
         onnc::Tensor* s = g.tensor("s", onnc::Value::kInt8, {2, 16, 8, 8});
         onnc::Tensor* d = g.tensor("d", onnc::Value::kInt8, {1, 16, 8, 8});
         TaskPtr t = c.createRegisterTask();
         const size_t before = t->registers.size();
         const bool ok = setupUnpadCopyPiece(c, t, *s, *d, 0, 0, 0, 0, {-1, 0, 0, 0, 0, 0, 0, 0});
         return std::vector<Check>{{"programmed", ok, 0},
                                   {"task untouched", t->registers.size(), before}};
       }},
      {"pad fill of a float value",
       [](QELVTargetContext& c) {
         TaskPtr t = c.createRegisterTask();
         setPadFillValue(t, true, 0, 1.5f);
         uint32_t bits;
         const float v = 1.5f;
         std::memcpy(&bits, &v, 4);
         return std::vector<Check>{{"0x4064", fieldOf(t, 0x4064, 0, 32), bits},
                                   {"0x4060 bits 16-18", fieldOf(t, 0x4060, 16, 3), 2}};
       }},
      // ---------------------------------------------------- copies
      {"Concat tile placed second",
       [](QELVTargetContext& c) {
         Graph g;
         onnc::Tensor* x = g.tensor("x", onnc::Value::kInt8, {1, 16, 10, 10});
         onnc::Tensor* y = g.tensor("y", onnc::Value::kInt8, {1, 32, 10, 10});
         TaskPtr t = c.createRegisterTask();
         emitConcatLayout(c, *x, *y, 0, 0, 0, 0, 1600, t);
         return std::vector<Check>{{"width field", fieldOf(t, 0x4020, 0, 13), 9},
                                   {"height field", fieldOf(t, 0x4024, 0, 13), 9},
                                   {"channel field", fieldOf(t, 0x402C, 0, 13), 15},
                                   {"operand stride", s32(fieldOf(t, 0x504C, 0, 32)), 0},
                                   {"row skip", fieldOf(t, 0x4028, 0, 32), 0},
                                   {"source", patchValue(t, 0x5018), 0},
                                   {"destination", patchValue(t, 0x4018), 1600}};
       }},
      {"Concat along a 9000-wide output: one row a task",
       [](QELVTargetContext& c) {
         Graph g;
         onnc::Tensor* x = g.tensor("x", onnc::Value::kInt8, {1, 16, 10, 100});
         onnc::Tensor* y = g.tensor("y", onnc::Value::kInt8, {1, 16, 10, 9000});
         TaskPtr t = c.createRegisterTask();
         emitConcatLayout(c, *x, *y, 0, 0, 0, 0, 0, t);
         return std::vector<Check>{{"height field", fieldOf(t, 0x4024, 0, 13), 0},
                                   {"operand stride", s32(fieldOf(t, 0x504C, 0, 32)), 1000 - 100}};
       }},
      {"Slice tile from (2, 3)",
       [](QELVTargetContext& c) {
         Graph g;
         onnc::Tensor* x = g.tensor("x", onnc::Value::kInt8, {1, 16, 10, 10});
         onnc::Tensor* y = g.tensor("y", onnc::Value::kInt8, {1, 16, 8, 7});
         onnc::Tensor* st = g.weight("st", onnc::Value::kInt64, {2});
         onnc::Tensor* en = g.weight("en", onnc::Value::kInt64, {2});
         onnc::Tensor* ax = g.weight("ax", onnc::Value::kInt64, {2});
         for (auto pair : {std::make_pair(st, std::vector<int64_t>{2, 3}),
                           std::make_pair(en, std::vector<int64_t>{10, 10}),
                           std::make_pair(ax, std::vector<int64_t>{2, 3})}) {
           setTensorData(pair.first, pair.second);
         }
         auto* slice = g.op<onnc::Slice>({x, st, en, ax}, {y});
         SliceParams s(c, *slice);
         TaskPtr t = c.createRegisterTask();
         setupSliceCopyTask(c, *x, *y, t, s, 0, 0, 2, 3, 16, 8, 7);
         return std::vector<Check>{{"starts[2]", s.starts[2], 2},
                                   {"starts[3]", s.starts[3], 3},
                                   {"source", patchValue(t, 0x5018), 16 * (3 + 2 * 10)},
                                   {"destination (moved back)", patchValue(t, 0x4018), 0}};
       }},
      {"Slice bounds: a negative start, an open end, a start past the end, a negative end",
       [](QELVTargetContext& c) {
         auto bounds = [&c](int64_t pStart, int64_t pEnd) {
           Graph g;
           onnc::Tensor* x = g.tensor("x", onnc::Value::kInt8, {1, 16, 8, 10});
           onnc::Tensor* st = g.weight("st", onnc::Value::kInt64, {1});
           onnc::Tensor* en = g.weight("en", onnc::Value::kInt64, {1});
           onnc::Tensor* ax = g.weight("ax", onnc::Value::kInt64, {1});
           setTensorData(st, std::vector<int64_t>{pStart});
           setTensorData(en, std::vector<int64_t>{pEnd});
           setTensorData(ax, std::vector<int64_t>{3});
           auto* slice = g.op<onnc::Slice>({x, st, en, ax},
                                           {g.tensor("y", onnc::Value::kInt8, {1, 16, 8, 3})});
           return SliceParams(c, *slice);
         };
         const SliceParams s = bounds(-3, INT64_MAX), past = bounds(20, INT64_MAX);
         // The end counts from the end of its axis: columns 7 to 8 of 10.
         const SliceParams negative = bounds(7, -2);
         return std::vector<Check>{{"starts[0..2]", s.starts[0] + s.starts[1] + s.starts[2], 0},
                                   {"starts[3]", s.starts[3], 7},
                                   {"ends[0]", s.ends[0], 1},
                                   {"ends[1]", s.ends[1], 16},
                                   {"ends[2]", s.ends[2], 8},
                                   {"ends[3]", s.ends[3], 10},
                                   {"axes[3]", s.axes[3], 3},
                                   {"axes[0]", s.axes[0], 0},
                                   {"start clamped", past.starts[3], 9},
                                   {"negative end", negative.ends[3], 8}};
       }},
      {"reshape factorisation",
       [](QELVTargetContext&) {
         std::pair<int64_t, int64_t> r{0, 0};
         const bool found = findReshapeFactorization({1, 64, 4, 4}, {1, 16, 8, 8}, r, false);
         std::pair<int64_t, int64_t> none{-1, -1};
         const bool twelve = findReshapeFactorization({1, 12, 4, 4}, {1, 16, 8, 8}, none, false);
         return std::vector<Check>{{"found", found, 1},        {"a", r.first, 8},
                                   {"m", r.second, 128},       {"12 channels", twelve, 0},
                                   {"untouched", none.first, -1}};
       }},
      {"up-sampling steps",
       [](QELVTargetContext& c) {
         const UpsampleStep a = makeUpsampleStepBySize(c, {1, 8, 4, 4}, {1, 8, 8, 8})[0];
         const UpsampleStep b = makeUpsampleStepBySize(c, {1, 8, 4, 4}, {1, 8, 9, 40})[0];
         const UpsampleStep f = makeUpsampleStepByFactor(c, {1, 8, 5, 7}, {1, 1, 2, 2})[0];
         return std::vector<Check>{{"4 to 8 kernel", a.kernelH, 5}, {"4 to 8 stride", a.strideH, 1},
                                   {"4 to 8 width kernel", a.kernelW, 5},
                                   {"4 to 9 kernel", b.kernelH, 6}, {"4 to 9 stride", b.strideH, 1},
                                   {"4 to 40 kernel", b.kernelW, 0}, {"4 to 40 stride", b.strideW, 0},
                                   {"factor width", f.outW, 14},   {"factor height", f.outH, 10},
                                   {"factor channels", f.outC, 8}, {"factor kernel", f.kernelW, 2},
                                   {"factor stride", f.strideH, 2}};
       }},
      {"after-processing view",
       [](QELVTargetContext&) {
         Graph g;
         onnc::Tensor* src = g.tensor("conv1", onnc::Value::kInt16, {1, 16, 4, 4});
         src->quantized = true;
         src->scale = {0.25f};
         src->zeroPoint = {-3};
         src->data->allocate(512, kCpuMemory, 0);
         std::unique_ptr<onnc::Tensor> view(makeAfterProcAlias(*src, onnc::Value::kFloat16));
         const int64_t kind = view->kind();
         const bool named = view->getName() == "conv1_afterproc" && src->getName() == "conv1";
         view->data->bytes()[5] = 0x5A; // written through the view, read in the source
         const bool shared = view->data != src->data && view->data->bytes() == src->data->bytes() &&
                             view->data->size == 512 && src->data->bytes()[5] == 0x5A;
         const bool described = view->dims == src->dims && view->quantized &&
                                view->scale == src->scale && view->zeroPoint == src->zeroPoint;
         view.reset();
         // The source keeps its bytes once the view is gone.
         const bool kept = src->data->size == 512 && src->data->bytes()[5] == 0x5A;
         return std::vector<Check>{{"kind", kind, onnc::Value::kFloat16},
                                   {"named", named, 1},
                                   {"shares the buffer", shared, 1},
                                   {"dims and quantisation", described, 1},
                                   {"source kept", kept, 1}};
       }},
      // ---------------------------------------------------- helpers
      {"even splits and pooling reciprocals",
       [](QELVTargetContext&) {
         const std::vector<int32_t> a = splitEvenly(10, 3), b = splitEvenly(9, 3),
                                    n = splitEvenly(-5, 2);
         return std::vector<Check>{{"10/3 [0]", a[0], 3}, {"10/3 [2]", a[2], 4},
                                   {"9/3 [2]", b[2], 3},  {"-5/2 [0]", n[0], -3},
                                   {"-5/2 [1]", n[1], -2}, {"1/9", poolReciprocalFp16(9), 0x6F1C},
                                   {"1/1", poolReciprocalFp16(1), 0x7C00},
                                   {"1/2", poolReciprocalFp16(2), 0x7800},
                                   {"1/3", poolReciprocalFp16(3), 0x7555}};
       }},
  };
  return s_Cases;
}

} // namespace

TEST(T4RegisterValues, WorkedCases) {
  auto ctx = contextOf("CORVU T4");
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    for (const Check& k : c.run(*ctx))
      EXPECT_EQ(k.expected, k.actual) << k.what;
  }
}
