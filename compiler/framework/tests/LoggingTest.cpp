//===- LoggingTest.cpp ----------------------------------------------------===//
#include <qelv/Logging.h>
#include <qelv/Quoting.h>

#include <qelv/testing/Captured.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <unistd.h>

using namespace qelv;
using qelv::testing::stderrOf;
using qelv::testing::stdoutOf;

namespace {

const char* kHeader = "\\[\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] ";

class LoggingTest : public ::testing::Test {
protected:
  void SetUp() override { m_Saved = Logging::s_GlobalLogLevel; }
  void TearDown() override {
    Logging::s_GlobalLogLevel = m_Saved;
    ::unsetenv("QELV_LOG_LEVEL");
  }
  int m_Saved = 0;
};

} // anonymous namespace

TEST_F(LoggingTest, LevelsAndStreams) {
  Logging::s_GlobalLogLevel = 0;
  std::string out;
  std::string err = stderrOf([&] {
    out = stdoutOf([] {
      QELV_LOG_E("bad %d", 7);
      QELV_LOG_W("not shown");
    });
  });
  EXPECT_EQ("", out);
  EXPECT_TRUE(std::regex_match(err, std::regex(std::string("E QELV: ") + kHeader + "bad 7\n")))
      << err;

  Logging::s_GlobalLogLevel = 3;
  out = stdoutOf([] {
    QELV_LOG_W("w");
    QELV_LOG_I("i");
    QELV_LOG_D("d");
    QELV_LOG_T("t");
  });
  std::string H = kHeader;
  EXPECT_TRUE(std::regex_match(
      out, std::regex("W QELV: " + H + "w\nI QELV: " + H + "i\nD QELV: " + H + "d\n")))
      << out;
}

// A warning that must be read is printed at any level, with one header, and
// leaves the other warnings as the level has them.
TEST_F(LoggingTest, AShownWarningPrintsAtEveryLevelAndNoOtherDoes) {
  const std::string H = kHeader;
  for (int level : {0, 1, 3}) {
    Logging::s_GlobalLogLevel = level;
    const std::string out = stdoutOf([] {
      QELV_LOG_W("plain %d", 1);
      QELV_LOG_W_SHOWN("shown %d", 2);
      QELV_LOG_I("info");
    });
    const std::string want = std::string(level >= 1 ? "W QELV: " + H + "plain 1\n" : "") + "W QELV: " + H +
                             "shown 2\n" + (level >= 2 ? "I QELV: " + H + "info\n" : "");
    EXPECT_TRUE(std::regex_match(out, std::regex(want))) << "level " << level << ": " << out;
  }
  // Kept by a build as its other warnings are, not printed.
  Logging::s_GlobalLogLevel = 0;
  Logging::keepWarnings(true);
  const std::string out = stdoutOf([] { QELV_LOG_W_SHOWN("kept"); });
  const std::vector<std::string> kept = Logging::keepWarnings(false);
  EXPECT_EQ("", out);
  ASSERT_EQ(1u, kept.size());
  EXPECT_NE(std::string::npos, kept[0].find("kept")) << kept[0];
}

TEST_F(LoggingTest, LinesAndStreamInsertion) {
  Logging::s_GlobalLogLevel = 2;
  std::string out = stdoutOf([] {
    QELV_LOG_I("one line\n");
    QELV_LOG_I("a\n\nb");
    QELV_LOG_I("%s", "");
    QELV_LOG_STREAM(2) << "value " << 3 << ", " << 2.5;
  });
  std::string H = kHeader;
  EXPECT_TRUE(std::regex_match(out, std::regex("I QELV: " + H + "one line\nI QELV: " + H +
                                               "a\nI QELV: " + H + "b\nI QELV: " + H +
                                               "value 3, 2.5\n")))
      << out;
}

TEST_F(LoggingTest, KeptWarningsLeaveStandardOutputAlone) {
  Logging::s_GlobalLogLevel = 3;
  Logging::keepWarnings(true);
  std::string err;
  const std::string out = stdoutOf([&] {
    err = stderrOf([] {
      QELV_LOG_W("Failed to config this layer using %dCore fallback to single core mode,\n"
                 "core_num %d\nPlease help report this bug!", 3, 3);
      QELV_LOG_W("Please help report this bug!"); // equal to the line before: once
      QELV_LOG_I("shown");
      QELV_LOG_E("still an error");
    });
  });
  const std::vector<std::string> kept = Logging::keepWarnings(false);
  EXPECT_EQ(std::string::npos, out.find("W QELV")) << out;
  EXPECT_NE(std::string::npos, out.find("I QELV")) << out;
  EXPECT_NE(std::string::npos, err.find("still an error")) << err;
  EXPECT_EQ((std::vector<std::string>{"Failed to config this layer using 3Core fallback to single "
                                      "core mode,",
                                      "core_num 3", "Please help report this bug!"}),
            kept);
  // Not kept once the keeping ended: printed as before.
  const std::string after = stdoutOf([] { QELV_LOG_W("printed"); });
  EXPECT_NE(std::string::npos, after.find("W QELV")) << after;
  EXPECT_TRUE(Logging::keepWarnings(false).empty());
}

TEST_F(LoggingTest, KeptWarningsBeyondTheFirst64AreCounted) {
  Logging::s_GlobalLogLevel = 3;
  Logging::keepWarnings(true);
  const std::string out = stdoutOf([] {
    for (int k = 0; k < 70; ++k)
      QELV_LOG_W("layer %d left to the CPU", k);
  });
  const std::vector<std::string> kept = Logging::keepWarnings(false);
  EXPECT_EQ(std::string::npos, out.find("W QELV")) << out;
  ASSERT_EQ(65u, kept.size());
  EXPECT_EQ("layer 63 left to the CPU", kept[63]);
  EXPECT_EQ("... and 6 more warning line(s) of this build, not kept", kept[64]);
  EXPECT_TRUE(Logging::keepWarnings(false).empty());
}

TEST_F(LoggingTest, KeptWarningsReachTheMirrorAsTheyAreKept) {
  Logging::s_GlobalLogLevel = 3;
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  // A mirror that writes nothing fails the test instead of blocking its read.
  ASSERT_EQ(0, ::fcntl(fds[0], F_SETFL, O_NONBLOCK));
  Logging::keepWarnings(true);
  Logging::mirrorKeptWarnings(fds[1]);
  QELV_LOG_W("layer a left to the CPU\nlayer a left to the CPU\nlayer b left to the CPU");
  // Written at once: nothing is read back from the keeping.
  char buffer[256] = {};
  const ssize_t n = ::read(fds[0], buffer, sizeof(buffer) - 1);
  EXPECT_EQ("layer a left to the CPU\nlayer b left to the CPU\n", std::string(buffer, n > 0 ? n : 0));
  for (int k = 0; k < 70; ++k)
    QELV_LOG_W("layer %d left to the CPU", k);
  Logging::mirrorKeptWarnings(-1);
  ::close(fds[1]);
  std::string rest;
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof(buffer))) > 0;)
    rest.append(buffer, got);
  ::close(fds[0]);
  // The lines kept, no more (the first 64 in all).
  EXPECT_EQ(62, std::count(rest.begin(), rest.end(), '\n')) << rest;
  EXPECT_EQ(65u, Logging::keepWarnings(false).size());
}

TEST_F(LoggingTest, UnsupportedLevels) {
  Logging::s_GlobalLogLevel = 5;
  const std::string err = stderrOf([] {
    { Logging(5).printf("dropped"); }
    { Logging(-1).printf("dropped"); }
  });
  EXPECT_EQ("E QELV: Unsupported log level: 5\nE QELV: Unsupported log level: -1\n", err);
}

TEST_F(LoggingTest, NulInExpansionCutsTheText) {
  Logging::s_GlobalLogLevel = 2;
  std::string out = stdoutOf([] { QELV_LOG_I("ab%cde", '\0'); });
  EXPECT_TRUE(std::regex_match(out, std::regex(std::string("I QELV: ") + kHeader + "ab\n"))) << out;
}

// A name of a model's (a line break, an escape sequence, a carriage return,
// bytes that are no UTF-8) in a warning, information or debug line, quoted
// at the call or not: one line each, which the name can neither break nor
// colour nor overwrite; the escapes are the package's (qelv/api/quoting.py).
TEST_F(LoggingTest, ANameCannotBreakOrChangeALine) {
  Logging::s_GlobalLogLevel = 3;
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"a\nW QELV: forged", "'a\\nW QELV: forged'"},
      {"red\x1b[31m", "'red\\x1b[31m'"},
      {"back\rover", "'back\\rover'"},
      {"bytes\xff\xfe\xc3", "'bytes\\xff\\xfe\\xc3'"},
      {"sep\xe2\x80\xa8\xef\xbb\xbf", "'sep\\u2028\\ufeff'"},
      {"a\\b\n", "'a\\\\b\\n'"},
      {"a\\b", "'a\\b'"},
      {"\xe5\x90\x8d \xf0\x9f\x98\x80", "'\xe5\x90\x8d \xf0\x9f\x98\x80'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.shown, qelv::quoted(c.name));
    const std::string out = stdoutOf([&] {
      QELV_LOG_W("the tensor %s", qelv::quoted(c.name).c_str());
      QELV_LOG_I("raw %s", c.name.c_str());
      QELV_LOG_D("the file %s", qelv::quoted(c.name).c_str());
    });
    EXPECT_EQ(0u, out.find("W QELV: [")) << out;
    EXPECT_NE(std::string::npos, out.find("] the tensor " + c.shown + "\n")) << out;
    // Lines are split at the body's own line breaks only: a raw name of a
    // line break gives two lines, each escaped.
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(out.substr(at, end - at));
    for (const std::string& line : lines)
      for (unsigned char ch : line)
        EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << line;
    EXPECT_NE(std::string::npos, out.find("D QELV: ")) << out;
    EXPECT_NE(std::string::npos, out.find("the file " + c.shown + "\n")) << out;
  }
}

// A name quoted at the call reads in the line as qelv::quoted wrote it, also
// where another part of the line (a raw name, a tab) is escaped: its
// backslashes are not doubled again.
TEST_F(LoggingTest, AQuotedNameIsNotEscapedTwice) {
  Logging::s_GlobalLogLevel = 3;
  const std::string name = "a\\b\n";
  const std::string out = stdoutOf([&] {
    QELV_LOG_W("the tensor %s of %s", qelv::quoted(name).c_str(), "raw\tname\x1b");
    QELV_LOG_W("only %s", qelv::quoted(name).c_str());
  });
  EXPECT_NE(std::string::npos, out.find("] the tensor 'a\\\\b\\n' of raw\\tname\\x1b\n")) << out;
  EXPECT_NE(std::string::npos, out.find("] only 'a\\\\b\\n'\n")) << out;
}

TEST_F(LoggingTest, LevelFromEnvironment) {
  struct Case {
    const char* value; // null: unset
    int verbose;
    int expect;
  } cases[] = {
      {nullptr, 0, 0}, {"3", 0, 3}, {"-2", 1, 1}, {"", 2, 2},
      {"abc", 1, 1},   {"2x", 0, 2}, {"7", 0, 7},
      // The level names the Python package sets.
      {"ERROR", 3, 0}, {"WARN", 0, 1}, {"INFO", 0, 2}, {"DEBUG", 0, 3}, {"debug", 0, 3},
      {"WARNING", 2, 2},
  };
  for (const Case& c : cases) {
    if (c.value)
      ::setenv("QELV_LOG_LEVEL", c.value, 1);
    else
      ::unsetenv("QELV_LOG_LEVEL");
    EXPECT_EQ(c.expect, Logging::setLevelForEntry(c.verbose)) << (c.value ? c.value : "unset");
    EXPECT_EQ(c.expect, Logging::s_GlobalLogLevel);
  }
}

TEST(LogHeaderTest, Forms) {
  std::ostringstream plain;
  Logging::writeHeader(plain, nullptr, "fn", 3, 40);
  EXPECT_TRUE(std::regex_match(plain.str(), std::regex(kHeader))) << plain.str();
  EXPECT_EQ(' ', plain.fill());

  std::string file40(40, 'f'), file41 = "g" + file40;
  std::ostringstream shortForm, longForm;
  Logging::writeHeader(shortForm, file40.c_str(), "fn", 12, 40);
  Logging::writeHeader(longForm, file41.c_str(), "fn", 12, 40);
  EXPECT_TRUE(std::regex_match(shortForm.str(),
                               std::regex("\\[[0-9:.]{12} " + file40 + " fn:12\\] ")))
      << shortForm.str();
  EXPECT_TRUE(std::regex_match(longForm.str(),
                               std::regex("\\[[0-9:.]{12} \\.\\.\\." + file40 + ":12 fn\\] ")))
      << longForm.str();
}
