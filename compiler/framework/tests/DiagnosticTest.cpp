//===- DiagnosticTest.cpp -------------------------------------------------===//
#include <onnc/Diagnostic/Diagnostic.h>
#include <onnc/Support/FatalError.h>
#include <onnc/Support/IOStream.h>
#include <onnc/Support/ManagedStatic.h>
#include <qelv/Logging.h>

#include <qelv/testing/Captured.h>

#include <gtest/gtest.h>

using namespace onnc;
using namespace onnc::diagnostic;

namespace {

/// Every test starts from a fresh reporter whose stream log writes to a string.
class DiagnosticTest : public ::testing::Test {
protected:
  // The shutdown comes first so that getReporter() builds a new reporter, without counts or state
  // from an earlier test. The new log is handed over and never deleted here.
  void SetUp() override {
    shutdownManagedStatics();
    m_Stream.reset(new BasicOStrStream(m_Out));
    getReporter()->setLogger(new StreamLog(*m_Stream));
  }
  // Runs before the fixture's members are destroyed, so the statics go while the stream that the
  // log refers to still exists.
  void TearDown() override { shutdownManagedStatics(); }

  // Declared before m_Stream because members are destroyed in reverse order: the string outlives
  // the stream writing to it.
  std::string m_Out;
  std::unique_ptr<BasicOStrStream> m_Stream;
};

} // anonymous namespace

// Callers name messages by number, so this pins some texts and severities to their ids. Adding or
// removing a message changes the count of 78.
TEST(MessageTableTest, TextsAndSeverities) {
  EXPECT_EQ(78u, numMessages());
  EXPECT_EQ("%0", getMessageText(0).str());
  EXPECT_EQ("Object::operator[](\"%0\"): cannot find value by key %0", getMessageText(6).str());
  EXPECT_EQ("Pass %0 registered multiple times!", getMessageText(60).str());
  EXPECT_EQ("two different tool objects with the same quadruple.\n\ttool: %0\n\ttoolchain: %1",
            getMessageText(41).str());
  EXPECT_EQ("Cannot inference shape of this onnx model, got exception from ONNX: %0",
            getMessageText(77).str());
  EXPECT_EQ(Unreachable, getDeclaredSeverity(44));
  EXPECT_EQ(Fatal, getDeclaredSeverity(66));
  EXPECT_EQ(Error, getDeclaredSeverity(62));
  EXPECT_EQ(Warning, getDeclaredSeverity(57));
  EXPECT_EQ(Note, getDeclaredSeverity(0));
}

// Fills the state by hand and calls the formatter directly, so no reporter or log is involved.
TEST(FormatTest, Placeholders) {
  ReportState state;
  state.strings[0] = "zero";
  state.kinds[0] = StdString;
  // Integers travel as 64 raw bits, and the kind says how to read them back: SInt makes this -5
  // again.
  state.values[1] = static_cast<uint64_t>(-5);
  state.kinds[1] = SInt;
  // Read as UInt this is 4294967295; read as a signed 32-bit number the same bits would be -1.
  state.values[2] = 0xFFFFFFFFu;
  state.kinds[2] = UInt;
  // A C string is held as its address, so 0 stands for a null pointer and is shown as "(null)".
  state.values[3] = 0;
  state.kinds[3] = CString;
  state.values[4] = 1;
  state.kinds[4] = Bool;
  // The smallest 64-bit value has no positive counterpart, so a formatter that simply negated it
  // would overflow.
  state.values[5] = static_cast<uint64_t>(INT64_MIN);
  state.kinds[5] = SLong;
  state.kinds[6] = 9; // unknown kind: renders nothing
  state.numArgs = 7;

  // The cases cover "%%" as one percent sign, a select modifier that a string argument ignores,
  // and "%7", which prints nothing because only arguments 0 to 6 are set.
  struct Case {
    const char* format;
    const char* expect;
  } cases[] = {
      {"%0 %1 %2 %3 %4 %5", "zero -5 4294967295 (null) true -9223372036854775808"},
      {"100%%", "100%"},
      {"[%6]", "[]"},
      {"%select{a|b}0!", "zero!"},
      {"%7 beyond the count", " beyond the count"},
      {"no placeholders", "no placeholders"},
  };
  for (const Case& c : cases) {
    std::string out;
    formatMessage(c.format, c.format + strlen(c.format), state, out);
    EXPECT_EQ(c.expect, out) << c.format;
  }
}

TEST_F(DiagnosticTest, ErrorPrintsAndContinues) {
  EXPECT_TRUE(noErrorReported());
  // The message is out by the end of this statement, after the last argument was streamed in; the
  // next line can therefore check it.
  error(62) << "model.onnx";
  EXPECT_EQ("Error: Cannot parse onnx input file `model.onnx`\n", m_Out);
  EXPECT_FALSE(noErrorReported());
  // After a report the state is idle again.
  ReportState& state = getReporter()->state();
  EXPECT_EQ(None, state.severity);
  EXPECT_EQ(0, state.id);
  EXPECT_EQ(0, state.numArgs);
  EXPECT_TRUE(state.format.empty());
}

TEST_F(DiagnosticTest, MessageWithSixArguments) {
  error(8) << "f.json" << 1u << 2u << 3u << 4u << "syntax error";
  EXPECT_EQ("Error: Parsing JSON file: f.json: 1.2-3.4: syntax error\n", m_Out);
}

TEST_F(DiagnosticTest, OwnFormatAndOtherSeverities) {
  getReporter()->report("plain text", Warning);
  // Message 0 is just "%0", so the streamed argument becomes the whole text.
  note(0) << "a note";
  debug(0) << "dbg";
  // Even the Ignore severity is printed by this log.
  getReporter()->report("ignored %0", Ignore) << 3;
  EXPECT_EQ("Warning: plain text\nNote: a note\nDebug: dbg\nIgnore: ignored 3\n", m_Out);
  // Of the four reports only the Warning is counted here; the note and the debug line raise
  // neither counter.
  EXPECT_EQ(1u, getReporter()->logger()->numWarnings());
  EXPECT_EQ(0u, getReporter()->logger()->numErrors());
}

TEST_F(DiagnosticTest, FatalAndUnreachableThrowAfterPrinting) {
  try {
    fatal(66) << "Foo";
    // Reached only if fatal() returns, which must fail the test.
    FAIL() << "no FatalError";
  } catch (const FatalError& e) {
    EXPECT_EQ(1, e.status());
    // printed() tells a handler that the message was already shown, so it need not appear twice.
    EXPECT_TRUE(e.printed());
    EXPECT_EQ("Meet unsupported operator: Foo.", e.message());
  }
  EXPECT_EQ("Fatal: Meet unsupported operator: Foo.\n", m_Out);
  // The state was reset although the report ended in an exception.
  EXPECT_EQ(None, getReporter()->state().severity);

  m_Out.clear();
  EXPECT_THROW(unreachable(44), FatalError);
  // Position 0 means the output begins with this text; what follows it is not checked.
  EXPECT_EQ(0u, m_Out.find("Unreachable: unimplemented virtual function\n\nYou meet a bug of ONNC."));
}

// The limit is 20: that many errors pass, and the next one throws.
TEST_F(DiagnosticTest, TwentyFirstErrorEndsTheCompilation) {
  for (int i = 0; i < 20; ++i)
    error(60) << "P";
  EXPECT_EQ(20u, getReporter()->logger()->numErrors());
  m_Out.clear();
  try {
    error(60) << "P";
    FAIL() << "no FatalError";
  } catch (const FatalError& e) {
    EXPECT_EQ(1, e.status());
  }
  // The limit notice replaces the 21st error's own message, which is why no "Error:" line is
  // expected.
  EXPECT_EQ("\n\ntoo many error messages (>20)...\n", m_Out);

  // Warnings are counted on their own.
  for (int i = 0; i < 20; ++i)
    warning(57) << "k";
  m_Out.clear();
  EXPECT_THROW(warning(57) << "k", FatalError);
  EXPECT_EQ("\n\ntoo many warning messages (>20)...\n", m_Out);
}

// Twenty errors on each side of the shutdown make 40, so the second loop would throw if the count
// survived.
TEST_F(DiagnosticTest, ShutdownGivesTheNextCompilationFreshCounts) {
  for (int i = 0; i < 20; ++i)
    error(60) << "P";
  shutdownManagedStatics();
  // A new reporter (printing to stdout again): limits start over.
  EXPECT_TRUE(noErrorReported());
  // The new reporter does not know the fixture's log. The stream itself belongs to the fixture and
  // is still usable.
  getReporter()->setLogger(new StreamLog(*m_Stream));
  m_Out.clear();
  for (int i = 0; i < 20; ++i)
    error(60) << "Q";
  EXPECT_EQ(20u, getReporter()->logger()->numErrors());
}

// With escalation on, a plain error is labelled Fatal and throws, although its declared severity
// stays Error.
TEST_F(DiagnosticTest, EscalationTurnsErrorsIntoFatal) {
  getReporter()->setEscalation(true);
  EXPECT_THROW(error(62) << "m", FatalError);
  EXPECT_EQ("Fatal: Cannot parse onnx input file `m`\n", m_Out);
}

// The status comes from the FatalError, or from the function's own return value if nothing is
// thrown.
TEST_F(DiagnosticTest, RunGuardedReturnsTheStatus) {
  int status = runGuarded([]() -> int {
    fatal(69) << "x";
    return 0;
  });
  EXPECT_EQ(1, status);
  EXPECT_EQ(0, runGuarded([] { return 0; }));
  // This exception was never reported through the log, so runGuarded itself prints it to stderr.
  const std::string captured = qelv::testing::stderrOf([&] {
    EXPECT_EQ(3, runGuarded([]() -> int { throw FatalError("impossible", 3); }));
  });
  EXPECT_EQ("E QELV: impossible\n", captured);
}

TEST_F(DiagnosticTest, ReportedErrorsAreKeptForTheCaller) {
  // The kept errors are shared by the whole process, so the test starts from an empty list.
  clearReportedErrors();
  qelv::testing::stderrOf([] {
    const int level = qelv::Logging::s_GlobalLogLevel;
    qelv::Logging::s_GlobalLogLevel = -1; // not printed, still kept
    QELV_LOG_E("first line\n");
    qelv::Logging::s_GlobalLogLevel = level;
    QELV_LOG_W("a warning is not kept");
    error(62) << "m.onnx";
    error(62) << "m.onnx"; // the same again: kept once
    EXPECT_EQ(1, runGuarded([]() -> int { fatal(69) << "x"; return 0; }));
    EXPECT_EQ(2, runGuarded([]() -> int { throw FatalError("thrown", 2); }));
    EXPECT_EQ(1, runGuarded([]() -> int { throw std::runtime_error("other"); }));
  });
  std::vector<std::string> got = reportedErrors();
  // Seven errors were raised or logged above it, counting the repeated one, which is kept once;
  // the warning adds nothing.
  ASSERT_EQ(5u, got.size());
  // The trailing newline of the logged text is removed.
  EXPECT_EQ("first line", got[0]);
  // The kept text has no "Error: " prefix, unlike the printed line.
  EXPECT_EQ("Cannot parse onnx input file `m.onnx`", got[1]);
  EXPECT_NE(std::string::npos, got[2].find("x"));
  EXPECT_EQ("thrown", got[3]);
  EXPECT_EQ("other", got[4]);
  for (int i = 0; i < 40; ++i)
    recordReportedError(std::to_string(i));
  // The first 32 are kept; the others, which a caller that keeps the errors
  // prints nowhere, are counted in a last line.
  got = reportedErrors();
  // Five errors were held and 40 more arrive, 45 in all. The 32 kept are those five and "0" to
  // "26"; the other 13 are summed up in the 33rd line.
  ASSERT_EQ(33u, got.size());
  EXPECT_EQ("26", got[31]);
  EXPECT_EQ("and 13 more errors after these", got[32]);
  recordReportedError("40");
  EXPECT_EQ("and 14 more errors after these", reportedErrors().back());
  clearReportedErrors();
  EXPECT_TRUE(reportedErrors().empty());
  // One error past the 32 kept checks the singular wording.
  for (int i = 0; i < 33; ++i)
    recordReportedError(std::to_string(i));
  EXPECT_EQ("and 1 more error after these", reportedErrors().back());
  clearReportedErrors();
  EXPECT_TRUE(reportedErrors().empty());
}

TEST_F(DiagnosticTest, KeptErrorsAreRecordedButNotPrinted) {
  // Each way an error is reported, said once by a caller that keeps them
  // and logs reportedErrors() itself.
  clearReportedErrors();
  // The call returns the previous setting, which is put back below so that other tests are
  // unaffected.
  const bool before = keepReportedErrors(true);
  const std::string printed = qelv::testing::stderrOf([] {
    QELV_LOG_E("a logged error");
    error(62) << "m.onnx";
    EXPECT_EQ(1, runGuarded([]() -> int { fatal(66) << "Erf"; return 0; }));
    EXPECT_EQ(2, runGuarded([]() -> int { throw FatalError("thrown", 2); }));
    EXPECT_EQ(1, runGuarded([]() -> int { throw std::runtime_error("other"); }));
    EXPECT_EQ(1, runGuarded([]() -> int { throw std::bad_alloc(); }));
  });
  // Restores the old setting and at the same time checks that keeping was on until now.
  EXPECT_TRUE(keepReportedErrors(before));
  EXPECT_EQ("", printed);
  // The reporter's own log must stay silent too, not only stderr.
  EXPECT_EQ("", m_Out);
  EXPECT_EQ((std::vector<std::string>{"a logged error", "Cannot parse onnx input file `m.onnx`",
                                      "Meet unsupported operator: Erf.", "thrown", "other", "out of memory"}),
            reportedErrors());
  // Not kept: each is printed as it comes.
  clearReportedErrors();
  const std::string shown = qelv::testing::stderrOf([] {
    QELV_LOG_E("a logged error");
    EXPECT_EQ(2, runGuarded([]() -> int { throw FatalError("thrown", 2); }));
  });
  EXPECT_NE(std::string::npos, shown.find("a logged error"));
  EXPECT_NE(std::string::npos, shown.find("E QELV: thrown"));
  clearReportedErrors();
}

// Invalid UTF-8 is replaced byte by byte, so a bad sequence of three bytes gives three replacement
// characters. The first literal is split before "descr" because 'd' and 'e' are hex digits that
// the preceding \x escape would otherwise take in.
TEST(ReportedErrorsTest, BytesThatAreNoUtf8BecomeReplacementCharacters) {
  clearReportedErrors();
  const std::string fffd = "\xEF\xBF\xBD";
  // A lone byte, a cut sequence, an overlong form, a surrogate, beyond U+10FFFF.
  recordReportedError("npy header `\xFF\xFE" "descr` of a.npy");
  recordReportedError("cut \xE2\x82");
  recordReportedError("\xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80");
  recordReportedError("kept: \xE2\x82\xAC \xF0\x9F\x98\x80");
  std::vector<std::string> got = reportedErrors();
  ASSERT_EQ(4u, got.size());
  EXPECT_EQ("npy header `" + fffd + fffd + "descr` of a.npy", got[0]);
  EXPECT_EQ("cut " + fffd + fffd, got[1]);
  // The groups of two, three and four match the byte lengths of the overlong form, the surrogate
  // and the code point that is too large.
  EXPECT_EQ(fffd + fffd + " " + fffd + fffd + fffd + " " + fffd + fffd + fffd + fffd, got[2]);
  EXPECT_EQ("kept: \xE2\x82\xAC \xF0\x9F\x98\x80", got[3]);
  clearReportedErrors();
}

TEST_F(DiagnosticTest, ReportsDuringUnwindingDoNotTerminate) {
  try {
    struct Guard {
      // Runs while the exception below is already in flight. A second exception leaving this
      // destructor would end the program through std::terminate, so fatal() has to print without
      // throwing here.
      ~Guard() { fatal(69) << "while unwinding"; }
    } guard;
    throw std::runtime_error("first");
  } catch (const std::runtime_error& e) {
    // The original exception arrives, not a FatalError from the destructor.
    EXPECT_STREQ("first", e.what());
  }
  EXPECT_EQ("Fatal: Assertion failure, reason: while unwinding.\n", m_Out);
}
