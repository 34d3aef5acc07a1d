//===- FatalError.cpp -----------------------------------------------------===//
#include <onnc/Support/FatalError.h>

#include <cstdio>
#include <mutex>
#include <new>

using namespace onnc;

namespace {

constexpr size_t kMaxReportedErrors = 32;

std::mutex& reportedLock() {
  static std::mutex s_Lock;
  return s_Lock;
}

std::vector<std::string>& reported() {
  static std::vector<std::string> s_Reported;
  return s_Reported;
}

} // anonymous namespace

void onnc::recordReportedError(const std::string& pMessage) {
  size_t end = pMessage.find_last_not_of("\r\n");
  if (std::string::npos == end)
    return;
  std::string message = pMessage.substr(0, end + 1);
  std::lock_guard<std::mutex> hold(reportedLock());
  std::vector<std::string>& list = reported();
  if (list.size() >= kMaxReportedErrors || (!list.empty() && list.back() == message))
    return;
  list.push_back(std::move(message));
}

std::vector<std::string> onnc::reportedErrors() {
  std::lock_guard<std::mutex> hold(reportedLock());
  return reported();
}

void onnc::clearReportedErrors() {
  std::lock_guard<std::mutex> hold(reportedLock());
  reported().clear();
}

void onnc::fatalError(const std::string& pMessage, int pStatus) {
  throw FatalError(pMessage, pStatus);
}

int onnc::runGuarded(const std::function<int()>& pBody, int pFailureStatus) {
  try {
    return pBody();
  } catch (const FatalError& e) {
    recordReportedError(e.what());
    if (!e.printed()) {
      std::fprintf(stderr, "E QELV: %s\n", e.what());
      std::fflush(stderr);
    }
    std::fflush(stdout);
    return e.status();
  } catch (const std::bad_alloc&) {
    recordReportedError("out of memory");
    std::fprintf(stderr, "E QELV: out of memory\n");
    std::fflush(stderr);
    return pFailureStatus;
  } catch (const std::exception& e) {
    recordReportedError(e.what());
    std::fprintf(stderr, "E QELV: %s\n", e.what());
    std::fflush(stderr);
    return pFailureStatus;
  }
}
