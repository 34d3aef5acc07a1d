//===- T3ExpNegTest.cpp - The e^x table of the T3 softmax -----------------===//
#include "../../tests/EmitTesting.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/QELVLut.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/emit/t3/T3Elementwise.h>

#include <gtest/gtest.h>

#include <cmath>

using namespace qelv;
using namespace qelv::testing;
using onnc::Value;

namespace {

// Checks the e^x lookup table by value and the one task that applies it. The first test compares
// the table's limits and entries with std::exp. The second sets up an Exp node over two float16
// tensors, emits the table pass into an empty record, and reads the outcome back from that task's
// patches and registers.
TEST(T3ExpNeg, TheTableSamplesExpOverMinusTenToZero) {
  const ExpNegLut lut;
  EXPECT_EQ("expNeg", lut.getName());
  EXPECT_TRUE(lut.saturating);
  EXPECT_FLOAT_EQ(-10.0f, lut.rangeMin);
  EXPECT_FLOAT_EQ(0.0f, lut.rangeMax);
  EXPECT_FLOAT_EQ(-5.0f, lut.lowerEnd);
  EXPECT_FLOAT_EQ(-5.0f, lut.upperStart);
  EXPECT_FLOAT_EQ(-5.0f, lut.midpoint);
  EXPECT_NEAR(3276.8f, lut.inputScale, 1e-3);
  ASSERT_EQ(1025u, lut.table.size());
  // Entry k at -10 + 5k/512, e^x at 32767 full scale.
  for (size_t k = 0; k < lut.table.size(); ++k) {
    // Worked entries: k = 0 is e^-10, about 1.5; k = 512 is e^-5, about 220.8; k = 1024 is e^0,
    // the full 32767.
    const double want = std::exp(-10.0 + 5.0 * static_cast<double>(k) / 512.0) * 32767.0;
    EXPECT_NEAR(want, static_cast<double>(lut.table[k]), 1.0) << k;
  }
}

TEST(T3ExpNeg, OneTablePassIntoTheExpOutput) {
  auto ctx = contextOf("CORVU T3");
  auto record = std::make_shared<QELVOperator>();
  Graph g;
  onnc::Tensor* x = g.tensor("x", Value::kFloat16, {1, 10, 1, 1});
  onnc::Tensor* y = g.tensor("y", Value::kFloat16, {1, 10, 1, 1});
  onnc::Exp exp;
  setupSubExp(exp, *x, *y, false);
  ExpNegLut lut;
  t3::emitExpNegLut(*ctx, record, exp, lut);
  ASSERT_EQ(1u, record->regTasks.size());
  const QELVRegisterTask& t = *record->regTasks[0];
  EXPECT_EQ("x", t.patches.at(QELVRegisterTask::patchKey(0x5018)).tensorName);
  EXPECT_EQ(9u, t.getReg403CBits0_13()); // ten channels
  // The output may be patched at more than one register, so the search goes by tensor name.
  bool written = false;
  for (const auto& p : t.patches)
    written = written || p.second.tensorName == "y";
  EXPECT_TRUE(written);
}

} // namespace
