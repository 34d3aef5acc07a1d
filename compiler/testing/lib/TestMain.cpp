//===- TestMain.cpp - main() of the compiler's test programs --------------===//
//
// Every test runs in a directory of its own, "<suite>.<test>" below the
// program's working directory, emptied when the test starts: ctest runs the
// tests of one program side by side, and two tests writing a file of one name
// in one directory would read each other's bytes.
//
//===----------------------------------------------------------------------===//
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

class DirectoryPerTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& pInfo) override {
    m_Parent = fs::current_path();
    std::string name = std::string(pInfo.test_suite_name()) + "." + pInfo.name();
    for (char& c : name)
      if (c == '/')
        c = '_'; // parameterised names
    const fs::path dir = m_Parent / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::current_path(dir);
  }

  void OnTestEnd(const ::testing::TestInfo&) override { fs::current_path(m_Parent); }

  fs::path m_Parent;
};

} // namespace

int main(int pArgc, char** pArgv) {
  ::testing::InitGoogleTest(&pArgc, pArgv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new DirectoryPerTest);
  return RUN_ALL_TESTS();
}
