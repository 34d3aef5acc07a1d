#include <onnc/Transforms/TensorSel.h>
#include <gtest/gtest.h>
TEST(TensorSel, Empty) { onnc::TensorSel sel; EXPECT_TRUE(sel.getLowerRegistry().empty()); }
