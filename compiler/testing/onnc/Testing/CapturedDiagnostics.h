//===- CapturedDiagnostics.h - GoogleTest fixture with captured diagnostics===//
//
// Tests of every layer derive from onnc::CapturedDiagnosticsTest: each test
// starts with fresh process-wide objects (reporter, counts, registries) and a
// reporter whose log goes into a string, and ends by shutting them down.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_TESTING_CAPTUREDDIAGNOSTICS_H
#define ONNC_TESTING_CAPTUREDDIAGNOSTICS_H

#include <onnc/Diagnostic/Diagnostic.h>
#include <onnc/Support/IOStream.h>
#include <onnc/Support/ManagedStatic.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace onnc {

class CapturedDiagnosticsTest : public ::testing::Test {
protected:
  void SetUp() override {
    shutdownManagedStatics();
    m_Stream.reset(new BasicOStrStream(m_Diag));
    diagnostic::getReporter()->setLogger(new diagnostic::StreamLog(*m_Stream));
  }
  void TearDown() override { shutdownManagedStatics(); }

  /// Everything the reporter has logged so far.
  const std::string& log() {
    m_Stream->flush();
    return m_Diag;
  }

  std::string m_Diag;
  std::unique_ptr<BasicOStrStream> m_Stream;
};

} // namespace onnc

#endif
