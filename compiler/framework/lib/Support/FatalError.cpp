//===- FatalError.cpp -----------------------------------------------------===//
#include <onnc/Support/FatalError.h>

#include <atomic>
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

/// The length of the valid UTF-8 sequence at \p pAt, or 0.
size_t utf8Length(const unsigned char* pAt, size_t pLeft) {
  const unsigned char c = pAt[0];
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80)
    return 1;
  if (c >= 0xC2 && c <= 0xDF)
    n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0)
      lo = 0xA0;
    else if (c == 0xED)
      hi = 0x9F; // no UTF-16 surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0)
      lo = 0x90;
    else if (c == 0xF4)
      hi = 0x8F;
  } else
    return 0;
  if (pLeft < n)
    return 0;
  if (pAt[1] < lo || pAt[1] > hi)
    return 0;
  for (size_t i = 2; i < n; ++i)
    if (pAt[i] < 0x80 || pAt[i] > 0xBF)
      return 0;
  return n;
}

unsigned long& reportedCount() {
  static unsigned long s_Count = 0;
  return s_Count;
}

/// The errors past the list's first kMaxReportedErrors since it was last
/// cleared: the list ends with a line that counts them.
unsigned long& leftOutCount() {
  static unsigned long s_LeftOut = 0;
  return s_LeftOut;
}

} // anonymous namespace

std::string onnc::validUtf8(const std::string& pText) {
  std::string out;
  out.reserve(pText.size());
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(pText.data());
  for (size_t i = 0; i < pText.size();) {
    const size_t n = utf8Length(bytes + i, pText.size() - i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(pText, i, n);
      i += n;
    }
  }
  return out;
}

void onnc::recordReportedError(const std::string& pMessage) {
  size_t end = pMessage.find_last_not_of("\r\n");
  if (std::string::npos == end)
    return;
  std::string message = validUtf8(pMessage.substr(0, end + 1));
  std::lock_guard<std::mutex> hold(reportedLock());
  ++reportedCount();
  std::vector<std::string>& list = reported();
  if (!list.empty() && list.back() == message)
    return;
  if (list.size() >= kMaxReportedErrors) {
    ++leftOutCount();
    return;
  }
  list.push_back(std::move(message));
}

namespace {
std::atomic<bool>& keptFlag() {
  static std::atomic<bool> s_Kept{false};
  return s_Kept;
}
} // anonymous namespace

bool onnc::keepReportedErrors(bool pKeep) { return keptFlag().exchange(pKeep); }

bool onnc::reportedErrorsKept() { return keptFlag().load(); }

std::vector<std::string> onnc::reportedErrors() {
  std::lock_guard<std::mutex> hold(reportedLock());
  std::vector<std::string> list = reported();
  if (leftOutCount() != 0)
    list.push_back("and " + std::to_string(leftOutCount()) + " more error" + (leftOutCount() == 1 ? "" : "s") +
                   " after these");
  return list;
}

unsigned long onnc::reportedErrorCount() {
  std::lock_guard<std::mutex> hold(reportedLock());
  return reportedCount();
}

void onnc::clearReportedErrors() {
  std::lock_guard<std::mutex> hold(reportedLock());
  reported().clear();
  leftOutCount() = 0;
}

void onnc::fatalError(const std::string& pMessage, int pStatus) {
  throw FatalError(pMessage, pStatus);
}

int onnc::runGuarded(const std::function<int()>& pBody, int pFailureStatus) {
  try {
    return pBody();
  } catch (const FatalError& e) {
    recordReportedError(e.what());
    if (!e.printed() && !reportedErrorsKept()) {
      std::fprintf(stderr, "E QELV: %s\n", e.what());
      std::fflush(stderr);
    }
    std::fflush(stdout);
    return e.status();
  } catch (const std::bad_alloc&) {
    recordReportedError("out of memory");
    if (!reportedErrorsKept()) {
      std::fprintf(stderr, "E QELV: out of memory\n");
      std::fflush(stderr);
    }
    return pFailureStatus;
  } catch (const std::exception& e) {
    recordReportedError(e.what());
    if (!reportedErrorsKept()) {
      std::fprintf(stderr, "E QELV: %s\n", e.what());
      std::fflush(stderr);
    }
    return pFailureStatus;
  }
}
