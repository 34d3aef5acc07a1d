//===- ProposalSortTest.cpp - The partial sort of the proposal records ----===//
#include <qelv/interpreter/ShapeKernels.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

/// Records named 'A', 'B', ... by their x1, with the given scores; sorted,
/// then read back as the names in order.
std::string sorted(const std::vector<float>& pScores, int pTopN, int pLeft = 0, int pRight = -2) {
  std::vector<float> records;
  for (size_t i = 0; i < pScores.size(); ++i)
    records.insert(records.end(), {static_cast<float>('A' + i), 0, 0, 0, pScores[i]});
  const int right = pRight == -2 ? static_cast<int>(pScores.size()) - 1 : pRight;
  qelv::sortProposalsByScore(records.data(), pLeft, right, pTopN);
  std::string names;
  for (size_t i = 0; i < pScores.size(); ++i)
    names += static_cast<char>(records[i * 5]);
  return names;
}

TEST(ProposalSort, TheFirstTopNPositionsAreFinal) {
  EXPECT_EQ(sorted({0.1f, 0.9f, 0.5f, 0.7f}, 2), "BDCA");
  EXPECT_EQ(sorted({0.2f, 0.4f, 0.6f, 0.8f, 1.0f}, 1), "EBCDA");
  EXPECT_EQ(sorted({0.3f, 0.8f, 0.8f, 0.1f, 0.8f}, 5), "EBCAD");
}

TEST(ProposalSort, SmallAndEmptyRanges) {
  EXPECT_EQ(sorted({0.5f}, 3), "A");
  EXPECT_EQ(sorted({0.1f, 0.3f, 0.2f}, 10), "BCA");
  // right < left: nothing is read or moved.
  EXPECT_EQ(sorted({0.1f, 0.3f}, 2, 1, 0), "AB");
}

} // namespace
