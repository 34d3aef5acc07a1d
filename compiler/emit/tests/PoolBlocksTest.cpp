//===- PoolBlocksTest.cpp - Coefficients of a whole-plane average in blocks -===//
#include <qelv/Float16.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/PoolTasks.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

using namespace qelv;

namespace {

double halfValue(int32_t pCode) { return halfBitsToFloat(static_cast<uint16_t>(pCode - 0x4000)); }

} // namespace

// Every plane that the emitters cut into blocks of at most 8 (up to 16
// blocks along an axis): the four coefficients weigh each pixel 1 / (H W)
// (the block results summed by the last task), each within its field, for
// the pooling unit's fields (Lite, V2) and the pooling block's (T3, T4).
TEST(PoolBlocks, EveryPixelWeighsTheSame) {
  for (bool stage : {false, true})
    for (int32_t h = 1; h <= 128; ++h)
      for (int32_t w = 1; w <= 128; ++w) {
        if (h <= 8 && w <= 8)
          continue;
        const int32_t rb = ceilDiv(h, 8), cb = ceilDiv(w, 8);
        const PoolBlockCoefficients c = poolBlockCoefficients(0, rb, h, cb, w, stage);
        const std::string where = std::to_string(h) + "x" + std::to_string(w) + (stage ? " block" : " unit");
        const int32_t top = stage ? 65536 : 0xFFFF;
        for (int32_t v : {c.rowBlock, c.columnBlock, c.rowLast, c.columnLast}) {
          EXPECT_GT(v, 0) << where;
          EXPECT_LE(v, top) << where;
        }
        const double weight = std::ldexp(static_cast<double>(c.rowBlock) * c.columnBlock, -32) *
                              std::ldexp(static_cast<double>(c.rowLast) * c.columnLast, -32);
        EXPECT_NEAR(1.0, weight * h * w, std::ldexp(1.0, -18)) << where;
        // No block's result passes the type: the largest block's sum of
        // codes at the top comes back at most to the top.
        const int32_t rows = ceilDiv(h, rb), columns = ceilDiv(w, cb);
        EXPECT_LE(std::ldexp(static_cast<double>(rows) * columns * c.rowBlock * c.columnBlock, -32), 1.0)
            << where;
        // float16: the halves of the same weights.
        const PoolBlockCoefficients f = poolBlockCoefficients(2, rb, h, cb, w, stage);
        const double half = halfValue(f.rowBlock) * halfValue(f.columnBlock) * halfValue(f.rowLast) *
                            halfValue(f.columnLast);
        EXPECT_NEAR(1.0, half * h * w, std::ldexp(1.0, -9)) << where;
      }
}
