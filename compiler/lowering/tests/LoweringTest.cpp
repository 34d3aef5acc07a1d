#include <onnc/Transforms/TensorSel/Lowers.h>

#include <gtest/gtest.h>

TEST(Lowering, AllClasses) { EXPECT_EQ(onnc::createStandardLowers().size(), onnc::kNumStandardLowers); }
