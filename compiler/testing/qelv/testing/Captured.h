//===- Captured.h - What a call of a native test writes or throws ---------===//
//
//     std::string err = qelv::testing::stderrOf([&] { QELV_LOG_E("bad"); });
//     qelv::testing::expectFatal([&] { compile(); }, "cannot be parsed");
//     EXPECT_EQ("bad size", qelv::testing::fatalMessageOf([&] { read(); }));
//
//===----------------------------------------------------------------------===//
#ifndef QELV_TESTING_CAPTURED_H
#define QELV_TESTING_CAPTURED_H

#include <onnc/Support/FatalError.h>
#include <qelv/Logging.h>

#include <gtest/gtest.h>

#include <string>

namespace qelv {
namespace testing {

/// What pCall writes to the standard error stream.
template <typename F>
std::string stderrOf(F&& pCall) {
  ::testing::internal::CaptureStderr();
  pCall();
  return ::testing::internal::GetCapturedStderr();
}

/// What pCall writes to the standard output stream.
template <typename F>
std::string stdoutOf(F&& pCall) {
  ::testing::internal::CaptureStdout();
  pCall();
  return ::testing::internal::GetCapturedStdout();
}

/// Expects the call to end the compilation (the library's fatal error) with
/// a message containing pText and the exit status pStatus. Returns what the
/// call wrote to the standard error stream.
template <typename F>
std::string expectFatal(F pCall, const std::string& pText, int pStatus = 1) {
  ::testing::internal::CaptureStderr();
  try {
    pCall();
    ADD_FAILURE() << "no error, expected: " << pText;
  } catch (const onnc::FatalError& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find(pText)) << e.what();
    EXPECT_EQ(pStatus, e.status());
  }
  return ::testing::internal::GetCapturedStderr();
}

/// What pCall logs at levels up to pLevel, on the standard output and error
/// streams (output first).
template <typename F>
std::string logOf(F&& pCall, int pLevel = Logging::Info) {
  const int saved = Logging::s_GlobalLogLevel;
  Logging::s_GlobalLogLevel = pLevel;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  pCall();
  std::string text = ::testing::internal::GetCapturedStdout();
  text += ::testing::internal::GetCapturedStderr();
  Logging::s_GlobalLogLevel = saved;
  return text;
}

/// The message of the fatal error pCall throws, or "(no fatal error)" when
/// it returns. What the call writes to either stream is swallowed.
template <typename F>
std::string fatalMessageOf(F&& pCall) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::string message = "(no fatal error)";
  try {
    pCall();
  } catch (const onnc::FatalError& e) {
    message = e.message();
  }
  ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  return message;
}

} // namespace testing
} // namespace qelv

#endif
